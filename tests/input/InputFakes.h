// Stand-ins for the two routes of the controller's input: an input client
// that keeps what it is given in a real pending queue (so coalescing and
// purges show) and is connected when the test says, and an HID worker that is
// ready and active when the test says and records its commands; and a runtime
// store in which this machine controls a connected session.
#pragma once

#include <optional>
#include <vector>

#include "input/InputClientService.h"
#include "input/InputServerService.h"
#include "input/hid/HIDAsyncWorker.h"
#include "runtime/RuntimeStore.h"

namespace kavro::test {

inline std::shared_ptr<RuntimeStore> connectedControllerStore(SessionGeneration generation) {
    RuntimeSnapshot snapshot = RuntimeSnapshot::initial();
    snapshot.generation = generation;
    snapshot.role = SessionRole::controller;
    snapshot.session = SessionState::connectedController;
    return std::make_shared<RuntimeStore>(snapshot);
}

class FakeInputClient final : public InputClient {
  public:
    void start(InputClientConfiguration configuration, EventHandler eventHandler) override {
        this->configuration = std::move(configuration);
        handler = std::move(eventHandler);
        running = true;
        connected = false;
        queue.clear();
        starts += 1;
    }
    void stop(const std::vector<InputPacket>& finalPackets) override {
        stops.push_back(finalPackets);
        configuration.reset();
        running = false;
        connected = false;
        queue.clear();
    }
    bool enqueue(const std::vector<InputPacket>& packets, bool priority) override {
        if (packets.empty() || !running) return false;
        queue.enqueue(packets, priority);
        return true;
    }
    bool replaceQueue(const std::vector<InputPacket>& packets) override {
        if (!running) return false;
        queue.replace(packets);
        replacements += 1;
        return true;
    }
    bool isConnected() override { return connected; }

    // What is queued now, emptied.
    std::vector<InputPacket> take() {
        auto packets = queue.packets();
        queue.clear();
        return packets;
    }

    std::optional<InputClientConfiguration> configuration;
    EventHandler handler;
    bool running = false;
    bool connected = false;
    InputPacketQueue queue;
    int starts = 0;
    int replacements = 0;
    std::vector<std::vector<InputPacket>> stops;
};

class FakeHIDAsyncWorker final : public HIDAsyncWorker {
  public:
    void start(HIDDeviceIdentity identity, SessionGeneration generation, EventHandler eventHandler) override {
        this->identity = identity;
        this->generation = generation;
        handler = std::move(eventHandler);
        configured = true;
        active = false;
        commands.clear();
    }
    void stop(bool releaseFirst) override {
        stopsWithRelease.push_back(releaseFirst);
        const bool wasConfigured = configured;
        configured = false;
        active = false;
        commands.clear();
        if (wasConfigured && handler) handler(HIDAsyncEvent::unavailable("stopped"), generation);
    }
    bool enqueue(const HIDCommand& command) override {
        if (!configured || !ready) return false;
        if (command.kind == HIDCommand::Kind::releaseAll) commands.clear();
        commands.push_back(command);
        return true;
    }
    bool isActive() override { return active; }
    bool activate(HIDRouteReason reason) override {
        if (active) return true;
        if (!ready || !configured) return false;
        active = true;
        activations.push_back(reason);
        if (handler) handler(HIDAsyncEvent::active(reason), generation);
        return true;
    }
    void deactivate() override {
        active = false;
        commands.clear();
    }

    HIDDeviceIdentity identity;
    SessionGeneration generation;
    EventHandler handler;
    bool configured = false;
    bool ready = false;
    bool active = false;
    std::vector<HIDCommand> commands;
    std::vector<HIDRouteReason> activations;
    std::vector<bool> stopsWithRelease;
};

// The controlled side's input server: keeps its configurations and handlers; the test plays the server's
// part.
class FakeInputServer final : public InputServer {
  public:
    void start(InputServerConfiguration configuration, EventHandler events, RecordHandler records,
               RoomCheck room) override {
        starts.push_back(configuration);
        eventHandler = std::move(events);
        recordHandler = std::move(records);
        hasRoom = std::move(room);
    }
    void stop() override { ++stops; }

    std::vector<InputServerConfiguration> starts;
    int stops = 0;
    EventHandler eventHandler;
    RecordHandler recordHandler;
    RoomCheck hasRoom;
};

}  // namespace kavro::test
