// The clipboard channel's TCP transport: one connection between the two link
// addresses. The server (controlled side) listens on the clipboard port and
// takes connections only from the expected peer, a newer one replacing the
// current one; the client (controller) connects and reconnects whenever a
// connection fails or ends. Each connection opens with one hello from each
// side; received bytes are cut into packets by the "KVCB" de-framer and handed
// up one by one, the next only once the last one's handoff has been let go, so
// a peer that sends faster than this side takes its packets waits on its own
// socket. A packet that stops arriving for a while ends its connection.
// Outgoing packets are encoded on the caller's thread and written in order.
// The connection loop runs on the serial queue "com.kavro.clipboard.transport",
// writes on "com.kavro.clipboard.send"; start, stop and send return at once
// from the owner's thread, and both handlers are called on those queues with
// the run's generation. A run token decides which run is current. stop() only
// shuts sockets down: the loop that owns a descriptor closes it, after any
// write in progress on it has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ThreadPoolExecutor.h"
#include "model/SessionState.h"
#include "wire/ClipboardPacket.h"

namespace kavro {

enum class ClipboardConnectionRole { client = 0, server = 1 };

struct ClipboardConnectionConfiguration {
    ClipboardConnectionRole role = ClipboardConnectionRole::client;
    std::string localIPAddress;
    std::string peerIPAddress;
    uint16_t port = 0;
    SessionGeneration generation;

    bool operator==(const ClipboardConnectionConfiguration&) const = default;
};

struct ClipboardConnectionEvent {
    enum class Kind {
        starting,
        connecting,
        disconnected,
        rejectedPeer,
        protocolError,
        listening,
        connected,
        stopped,
        // A packet that send() had queued could not be written.
        sendDropped,
    };

    Kind kind = Kind::stopped;
    ClipboardConnectionRole role = ClipboardConnectionRole::client;  // starting
    int64_t attempt = 0;                                             // connecting
    // disconnected: the reason; rejectedPeer: the address; protocolError and sendDropped: the error.
    std::string text;
    uint32_t rawType = 0;     // sendDropped
    uint64_t transferID = 0;  // sendDropped

    static ClipboardConnectionEvent starting(ClipboardConnectionRole role) {
        return {Kind::starting, role, 0, {}, 0, 0};
    }
    static ClipboardConnectionEvent connecting(int64_t attempt) {
        return {Kind::connecting, {}, attempt, {}, 0, 0};
    }
    static ClipboardConnectionEvent disconnected(std::string reason) {
        return {Kind::disconnected, {}, 0, std::move(reason), 0, 0};
    }
    static ClipboardConnectionEvent rejectedPeer(std::string address) {
        return {Kind::rejectedPeer, {}, 0, std::move(address), 0, 0};
    }
    static ClipboardConnectionEvent protocolError(std::string text) {
        return {Kind::protocolError, {}, 0, std::move(text), 0, 0};
    }
    static ClipboardConnectionEvent listening() { return {Kind::listening, {}, 0, {}, 0, 0}; }
    static ClipboardConnectionEvent connected() { return {Kind::connected, {}, 0, {}, 0, 0}; }
    static ClipboardConnectionEvent stopped() { return {Kind::stopped, {}, 0, {}, 0, 0}; }
    static ClipboardConnectionEvent sendDropped(uint32_t rawType, uint64_t transferID, std::string reason) {
        return {Kind::sendDropped, {}, 0, std::move(reason), rawType, transferID};
    }

    bool operator==(const ClipboardConnectionEvent&) const = default;
};

struct ReceivedClipboardPacket {
    ClipboardPacket packet;
    SessionGeneration generation;
    // The transport reads on once every copy of it is gone; whoever takes the packet
    // over keeps one until the packet is dealt with.
    std::shared_ptr<void> handoff;
};

// Whether send() queued a packet, and why not.
struct ClipboardSendResult {
    bool queued = false;
    std::string failure;  // "not started", "not connected", "send queue full", or the encoder's error

    explicit operator bool() const { return queued; }
};

// The transport as the clipboard session uses it; tests substitute a recording one.
class ClipboardTransport {
  public:
    using EventHandler = std::function<void(const ClipboardConnectionEvent&, SessionGeneration)>;
    using PacketHandler = std::function<void(ReceivedClipboardPacket)>;

    virtual ~ClipboardTransport() = default;
    virtual void start(ClipboardConnectionConfiguration configuration, EventHandler eventHandler,
                       PacketHandler packetHandler) = 0;
    virtual void stop() = 0;
    virtual ClipboardSendResult send(const ClipboardPacket& packet) = 0;
};

class ClipboardConnectionService final : public ClipboardTransport {
  public:
    static constexpr int socketBufferBytes = 2097152;
    static constexpr size_t receiveBufferBytes = 65536;
    static constexpr int receiveTimeoutMilliseconds = 1000;
    static constexpr int connectTimeoutMilliseconds = 1500;
    static constexpr int waitSliceMilliseconds = 50;
    static constexpr int connectRetryWaits = 12;   // 600 ms after a failed attempt
    static constexpr int reconnectWaits = 10;      // 500 ms after an ended connection
    static constexpr int listenerRetryWaits = 16;  // 800 ms after a failed listener
    static constexpr int acceptRetryWaits = 2;     // 100 ms after a failed accept
    // Packets queued and not yet written; beyond this send() refuses, so a peer
    // that stops reading cannot make this side hold more.
    static constexpr size_t sendQueueLimitBytes = 67108864;
    // A packet begun and then not a byte further for this long ends its connection.
    static constexpr double defaultPacketProgressTimeoutSeconds = 10.0;
    static constexpr int handoffWaitMilliseconds = 50;

    explicit ClipboardConnectionService(
        double packetProgressTimeoutSeconds = defaultPacketProgressTimeoutSeconds);
    // Stops the current run and waits for its loop to leave.
    ~ClipboardConnectionService() override;
    ClipboardConnectionService(const ClipboardConnectionService&) = delete;
    ClipboardConnectionService& operator=(const ClipboardConnectionService&) = delete;

    void start(ClipboardConnectionConfiguration configuration, EventHandler eventHandler,
               PacketHandler packetHandler) override;
    void stop() override;
    // Queued only while a connection exists; a queued packet that cannot be
    // written after all is reported with a sendDropped event.
    ClipboardSendResult send(const ClipboardPacket& packet) override;

  private:
    // Shared with the queued work, which may outlive the service by one pass.
    struct State {
        std::mutex stateLock;
        uint64_t runToken = 0;
        std::optional<ClipboardConnectionConfiguration> activeConfiguration;
        EventHandler eventHandler;
        int listenSocket = -1;
        int connectionSocket = -1;
        // Held for the whole write of one packet; taken before stateLock, never after it.
        std::mutex sendLock;
        std::atomic<size_t> queuedBytes{0};
        // Signalled as a packet's handoff is let go; never held with the other two.
        std::mutex handoffLock;
        std::condition_variable handedOn;
    };
    struct Run;

    const std::shared_ptr<State> state_ = std::make_shared<State>();
    const double packetProgressTimeoutSeconds_;
    const std::shared_ptr<SerialQueue> workerQueue_;
    const std::shared_ptr<SerialQueue> sendQueue_;
};

}  // namespace kavro
