// The controlled side of the input channel: listens on the local link
// address and the input port, takes connections only from the expected peer
// (a second one replaces the first), cuts the stream into 24-byte records,
// answers the client's hello with an acknowledgement and hands every later
// record to its owner. While the owner has no room for another read's worth
// of records, the client is not read: the peer's writes back up instead of
// this process's memory. A record before the hello, an unknown hello tag or a
// broken stream drops that connection. start tries to bind before it returns;
// the serving loop runs on the serial queue "com.kavro.input.server" (retrying
// the bind), which also calls both handlers, each with the run's generation.
// start and stop return at once; stop only shuts the
// sockets down, and the loop that owns them closes them (abortively).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Executor.h"
#include "model/InputPacket.h"
#include "model/SessionState.h"
#include "wire/InputPacketStreamFramer.h"

namespace kavro {

struct InputServerConfiguration {
    std::string localIPAddress;
    std::string expectedPeerIPAddress;
    uint16_t port = 0;
    SessionGeneration generation;

    bool operator==(const InputServerConfiguration&) const = default;
};

struct InputServerEvent {
    enum class Kind { listening, retrying, accepted, peerClosed, rejectedPeer, error, hello, stopped };
    Kind kind = Kind::stopped;
    // listening: the local address; retrying, peerClosed: the reason; accepted,
    // rejectedPeer: the peer's address; error: the message.
    std::string text;
    uint16_t port = 0;  // listening only

    static InputServerEvent listening(std::string localIPAddress, uint16_t port) {
        return {Kind::listening, std::move(localIPAddress), port};
    }
    static InputServerEvent retrying(std::string reason) { return {Kind::retrying, std::move(reason), 0}; }
    static InputServerEvent accepted(std::string peer) { return {Kind::accepted, std::move(peer), 0}; }
    static InputServerEvent peerClosed(std::string reason) {
        return {Kind::peerClosed, std::move(reason), 0};
    }
    static InputServerEvent rejectedPeer(std::string address) {
        return {Kind::rejectedPeer, std::move(address), 0};
    }
    static InputServerEvent error(std::string message) { return {Kind::error, std::move(message), 0}; }
    static InputServerEvent hello() { return {Kind::hello, {}, 0}; }
    static InputServerEvent stopped() { return {Kind::stopped, {}, 0}; }

    bool operator==(const InputServerEvent&) const = default;
};

// What the controlled input session uses of the server.
class InputServer {
  public:
    using EventHandler = std::function<void(const InputServerEvent&, SessionGeneration)>;
    using RecordHandler = std::function<void(const InputPacket&, SessionGeneration)>;
    // Whether the record handler takes this many more records now; none: always.
    using RoomCheck = std::function<bool(size_t records)>;

    virtual ~InputServer() = default;
    // Ends the previous run first.
    virtual void start(InputServerConfiguration configuration, EventHandler eventHandler,
                       RecordHandler recordHandler, RoomCheck hasRoom) = 0;
    // Sends no event itself; a loop that was listening reports stopped as it ends.
    virtual void stop() = 0;
};

class InputServerService final : public InputServer {
  public:
    static constexpr int pollTimeoutMilliseconds = 200;
    static constexpr double listenRetrySeconds = 0.5;
    static constexpr int listenBacklog = 2;
    static constexpr int receiveBufferBytes = 0x40000;
    static constexpr size_t readChunkBytes = 8192;
    // One read, with the part of a record left from the last one.
    static constexpr size_t maximumRecordsPerRead = readChunkBytes / inputPacketLength + 1;
    // How often a full owner is asked again.
    static constexpr int roomWaitMilliseconds = 10;
    // A peer that stops reading cannot hold the loop in an acknowledgement write.
    static constexpr int acknowledgementTimeoutMilliseconds = 1000;

    // queue: where the loop runs (default: its own serial queue). A run
    // occupies it until it ends, so it must not be shared.
    explicit InputServerService(std::shared_ptr<Executor> queue = nullptr);
    ~InputServerService() override;
    InputServerService(const InputServerService&) = delete;
    InputServerService& operator=(const InputServerService&) = delete;

    void start(InputServerConfiguration configuration, EventHandler eventHandler, RecordHandler recordHandler,
               RoomCheck hasRoom) override;
    void stop() override;

  private:
    // Shared with the loop, which may outlive the service by one pass.
    struct State {
        std::mutex stateLock;
        uint64_t runToken = 0;
        int listenSocket = -1;
        int clientSocket = -1;
    };
    struct Run;

    static void servingLoop(Run& run);

    const std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Executor> queue_;
};

}  // namespace kavro
