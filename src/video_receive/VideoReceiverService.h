// The controller's TCP video receiver: listens on the link address, serves one
// connection at a time and only from the expected peer, cuts the stream into
// video packets and hands them to its owner with the run's generation. start
// binds the listener before it returns; the socket loop runs on its own serial
// queue "com.kavro.video.receiver"; start and stop return at once from any
// thread. A run token decides which loop is current. stop() only shuts the
// sockets down; the loop that owns a descriptor closes it, so a stop never
// touches a number that may have been reused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Executor.h"
#include "model/SessionState.h"
#include "wire/VideoPacketHeader.h"

namespace kavro {

struct VideoReceiverConfiguration {
    std::string localIPAddress;
    std::string expectedPeerIPAddress;
    uint16_t port = 0;
    SessionGeneration generation;

    bool operator==(const VideoReceiverConfiguration&) const = default;
};

struct VideoReceiverEvent {
    enum class Kind { listening, accepted, rejectedPeer, error, peerClosed, stopped };
    Kind kind = Kind::stopped;
    // listening: the local address; accepted, rejectedPeer: the peer's address; error: the message.
    std::string text;
    uint16_t port = 0;  // listening only

    static VideoReceiverEvent listening(std::string localIPAddress, uint16_t port) {
        return {Kind::listening, std::move(localIPAddress), port};
    }
    static VideoReceiverEvent accepted(std::string peer) { return {Kind::accepted, std::move(peer), 0}; }
    static VideoReceiverEvent rejectedPeer(std::string address) {
        return {Kind::rejectedPeer, std::move(address), 0};
    }
    static VideoReceiverEvent error(std::string message) { return {Kind::error, std::move(message), 0}; }
    static VideoReceiverEvent peerClosed() { return {Kind::peerClosed, {}, 0}; }
    static VideoReceiverEvent stopped() { return {Kind::stopped, {}, 0}; }

    bool operator==(const VideoReceiverEvent&) const = default;
};

class VideoReceiverService {
  public:
    using PacketHandler = std::function<void(VideoFrame, SessionGeneration)>;
    using EventHandler = std::function<void(const VideoReceiverEvent&, SessionGeneration)>;

    static constexpr int pollTimeoutMilliseconds = 200;
    static constexpr int socketBufferBytes = 4194304;
    static constexpr size_t readChunkBytes = 65536;
    static constexpr int listenBacklog = 1;

    // queue: where the blocking loop runs (default: its own serial queue). It
    // must not be shared with other work: a run occupies it until it ends.
    explicit VideoReceiverService(std::shared_ptr<Executor> queue = nullptr);
    // Stops the current run; the loop closes its sockets as it leaves.
    ~VideoReceiverService();
    VideoReceiverService(const VideoReceiverService&) = delete;
    VideoReceiverService& operator=(const VideoReceiverService&) = delete;

    void start(VideoReceiverConfiguration configuration, PacketHandler packetHandler,
               EventHandler eventHandler);
    void stop();

  private:
    // Shared with the loop, which may outlive the service by one pass.
    struct State {
        std::mutex lock;
        uint64_t runToken = 0;
        int listenSocket = -1;
        int clientSocket = -1;
    };
    struct Run;

    static void receiveLoop(Run& run);

    const std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Executor> queue_;
};

}  // namespace kavro
