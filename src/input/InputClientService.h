// The controller side of the input channel: one TCP connection from the local
// link address to the peer's input port, a hello record written first, then
// every queued input record in order, 24 bytes each. Callers only queue
// records (any thread); the connection loop runs on the serial queue
// "com.kavro.input.client", reconnects by itself until stopped and reports to
// one handler on that queue, tagged with the run's generation. The client
// never reads from the socket: a dead peer shows as a failed write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "input/InputPacketQueue.h"
#include "model/InputPacket.h"
#include "model/SessionState.h"

namespace kavro {

struct InputClientConfiguration {
    std::string localIPAddress;
    std::string peerIPAddress;
    uint16_t port = 0;
    SessionGeneration generation;

    bool operator==(const InputClientConfiguration&) const = default;
};

struct InputClientEvent {
    enum class Kind { connecting, disconnected, error, connected, stopped };
    Kind kind = Kind::stopped;
    int attempt = 0;   // connecting: 1 for the run's first attempt
    std::string text;  // disconnected: the reason; error: the message

    static InputClientEvent connecting(int attempt) { return {Kind::connecting, attempt, {}}; }
    static InputClientEvent disconnected(std::string reason) {
        return {Kind::disconnected, 0, std::move(reason)};
    }
    static InputClientEvent error(std::string text) { return {Kind::error, 0, std::move(text)}; }
    static InputClientEvent connected() { return {Kind::connected, 0, {}}; }
    static InputClientEvent stopped() { return {Kind::stopped, 0, {}}; }

    bool operator==(const InputClientEvent&) const = default;
};

// What the input hot path and the controller input session use of the client.
class InputClient {
  public:
    using EventHandler = std::function<void(const InputClientEvent&, SessionGeneration)>;

    virtual ~InputClient() = default;
    virtual void start(InputClientConfiguration configuration, EventHandler handler) = 0;
    // Writes at most the first maxFinalPackets of finalPackets when connected, then closes.
    virtual void stop(const std::vector<InputPacket>& finalPackets = {}) = 0;
    // False for an empty batch or without a run.
    virtual bool enqueue(const std::vector<InputPacket>& packets, bool priority) = 0;
    virtual bool replaceQueue(const std::vector<InputPacket>& packets) = 0;
    virtual bool isConnected() = 0;
};

class InputClientService final : public InputClient {
  public:
    static constexpr size_t maxFinalPackets = 64;
    static constexpr int connectTimeoutMilliseconds = 350;
    static constexpr int sendTimeoutMilliseconds = 300;
    static constexpr int sendBufferBytes = 0x40000;
    static constexpr double connectRetrySeconds = 0.75;
    static constexpr double reconnectSeconds = 0.5;
    static constexpr double idleWaitSeconds = 0.2;
    static constexpr double sleepStepSeconds = 0.05;

    // queue: where the connection loop runs (default: its own serial queue). A
    // run occupies it until it ends, so it must not be shared.
    explicit InputClientService(std::shared_ptr<Executor> queue = nullptr);
    ~InputClientService() override;
    InputClientService(const InputClientService&) = delete;
    InputClientService& operator=(const InputClientService&) = delete;

    void start(InputClientConfiguration configuration, EventHandler handler) override;
    void stop(const std::vector<InputPacket>& finalPackets = {}) override;
    bool enqueue(const std::vector<InputPacket>& packets, bool priority) override;
    bool replaceQueue(const std::vector<InputPacket>& packets) override;
    bool isConnected() override;

    // Records waiting to be sent (for tests and benchmarks).
    size_t pendingCount();

  private:
    // Shared with the loop, which may outlive the service by one pass. Lock
    // order: sendLock, then queueLock, then stateLock; never the reverse.
    struct State {
        std::mutex stateLock;
        uint64_t runToken = 0;
        std::optional<InputClientConfiguration> activeConfiguration;
        int socketDescriptor = -1;
        bool connected = false;

        std::mutex sendLock;

        std::mutex queueLock;
        std::condition_variable queueCondition;
        InputPacketQueue pendingPackets;
    };
    struct Run;

    static void connectionLoop(Run& run);

    const std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Executor> queue_;
};

}  // namespace kavro
