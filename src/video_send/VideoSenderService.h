// The TCP video sender: one connection from the local link address to the
// controller's video port, every encoded frame written as a 60-byte video
// packet header followed by its payload, one frame at a time and no queue.
// One per process, owned by the controlled video controller. Connects and
// stops run on the serial queue "com.kavro.video.sender"; start/stop return at
// once and carry a request serial so a newer request cancels an older connect;
// send writes on its caller's thread, taking turns with the queue's work, and
// blocks until the frame is written or has failed. Events go to one handler
// (on the queue, or on a sender's thread), tagged with the configuration's
// generation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/Clock.h"
#include "base/ThreadPoolExecutor.h"
#include "model/SessionState.h"
#include "video_send/H264Encoder.h"
#include "video_send/MF444Encoder.h"
#include "video_send/VideoPipelineServices.h"

namespace kavro {

struct VideoSenderConfiguration {
    std::string localIPAddress;  // must begin with the link prefix
    std::string peerIPAddress;   // must begin with the link prefix
    uint16_t port = 0;
    SessionGeneration generation;

    bool operator==(const VideoSenderConfiguration&) const = default;
};

struct VideoSenderEvent {
    enum class Kind { error, connecting, connected, firstFrameSent, peerClosed, stopped };
    Kind kind = Kind::stopped;
    std::string message;  // error only

    bool operator==(const VideoSenderEvent&) const = default;
};

struct VideoSendResult {
    bool success = false;
    int64_t bytes = 0;  // header and payload written; 0 on failure
    double elapsedMilliseconds = 0;

    bool operator==(const VideoSendResult&) const = default;
};

struct VideoSenderDiagnosticSnapshot {
    uint64_t connectionSerial = 0;
    std::string state = "idle";
    int32_t descriptor = -1;
    SessionGeneration generation;
    uint32_t frameID = 0;
    bool firstFrameSent = false;
    std::string localEndpoint = "-";
    std::string peerEndpoint = "-";
    double lastSendUptime = 0;
    std::string lastError = "-";
};

// A connect or socket-option failure; cancelled when a newer start or a stop overtook the connect.
class SenderSocketError : public std::runtime_error {
  public:
    explicit SenderSocketError(const std::string& message) : std::runtime_error(message) {}
    static SenderSocketError cancelledError() {
        SenderSocketError error("TCP video connect cancelled by newer receiver request");
        error.cancelled_ = true;
        return error;
    }
    bool isCancelled() const { return cancelled_; }

  private:
    bool cancelled_ = false;
};

// Throws SenderSocketError with socketErrorDescription of "setsockopt timeout".
void setSocketTimeoutOrThrow(int fd, int option, int milliseconds);
// Binds to the address with any free port. Throws "invalid local Kavro address <a>"
// outside 10.*, "inet_pton local failed <a>", or "bind local" failures.
void bindLocalAddress(int fd, const std::string& localIPAddress);

class VideoSenderService final : public VideoFrameSender,
                                 public std::enable_shared_from_this<VideoSenderService> {
  public:
    using EventHandler = std::function<void(const VideoSenderEvent&, SessionGeneration)>;

    static constexpr int connectTimeoutMilliseconds = 2500;
    static constexpr int sendTimeoutMilliseconds = 250;
    static constexpr int socketBufferBytes = 262144;
    static constexpr size_t writePieceBytes = 65536;
    static constexpr size_t h264PayloadLimit = 0x2000000;
    static constexpr size_t fourTilePayloadLimit = 0x10000000;

    // clock: what the latency window and the diagnostic age are measured on (connect
    // deadlines always follow the real clock, as poll does).
    static std::shared_ptr<VideoSenderService> create(const Clock& clock = systemClock());
    ~VideoSenderService() override;

    void start(VideoSenderConfiguration configuration, EventHandler eventHandler) override;
    void stop() override;
    VideoSendResult send(const EncodedH264Frame& frame, int64_t desktopWidth, int64_t desktopHeight) override;
    VideoSendResult send(const EncodedMF444Frame& frame) override;
    std::string diagnosticSummary() override;

  private:
    explicit VideoSenderService(const Clock& clock);

    struct Packet {
        uint32_t flags;
        ByteView payload;
        int64_t width, height, desktopWidth, desktopHeight;
        SessionGeneration generation;
        double encodeMilliseconds;
    };

    uint64_t latestSerial();
    void startOnQueue(uint64_t serial, VideoSenderConfiguration configuration, EventHandler eventHandler);
    void stopOnQueue(bool logStop);
    void connect(const VideoSenderConfiguration& configuration, uint64_t serial);
    void connectWithTimeout(int fd, const std::string& peerIPAddress, uint16_t port, int timeoutMilliseconds,
                            uint64_t serial);
    // On the caller's thread, unless a start or stop is still queued.
    VideoSendResult sendInOrder(const Packet& packet);
    VideoSendResult sendLocked(const Packet& packet);
    void takeRequest();
    bool sendAll(ByteView segment, const char* segmentName);
    void closeSocket(const std::string& reason);
    void recordSendLatency(int64_t bytes, SessionGeneration generation, double milliseconds);
    void restartLatencyInterval();
    void emit(VideoSenderEvent::Kind kind, SessionGeneration generation, std::string message = {});
    template <typename Update>
    void updateSnapshot(Update update) {
        std::lock_guard lock(diagnosticLock_);
        update(diagnosticSnapshot_);
    }

    const Clock& clock_;
    const std::shared_ptr<SerialQueue> queue_;

    // Held by the queue's tasks and by a send, which runs on its caller's
    // thread: a frame costs no hand-off to the queue and back.
    std::mutex socketLock_;
    // Under socketLock_.
    int descriptor_ = -1;
    std::optional<VideoSenderConfiguration> configuration_;
    EventHandler eventHandler_;
    uint32_t frameID_ = 0;
    bool firstFrameSent_ = false;
    uint64_t connectionSerial_ = 0;
    double sendLogStart_ = 0;
    uint64_t sendFramesSinceLog_ = 0;
    uint64_t sendBytesSinceLog_ = 0;
    double sendTotalMilliseconds_ = 0;
    double sendMaximumMilliseconds_ = 0;

    std::mutex requestLock_;
    uint64_t latestRequestSerial_ = 0;
    uint64_t pendingRequests_ = 0;  // starts and stops posted and not yet begun

    std::mutex diagnosticLock_;
    VideoSenderDiagnosticSnapshot diagnosticSnapshot_;
};

}  // namespace kavro
