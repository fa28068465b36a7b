// The controlled side's audio sender: cuts the captured PCM into 10 ms
// packets and sends each as one UDP datagram to the controller's audio port,
// the 32-byte "RKVA" header followed by the samples; a format packet
// (sequence 0, the 18-byte format block) goes out at start and then every
// second. PCM sequences count from 1 in every run. A backlog above 200 ms is
// cut at its oldest end. One per process, reused for every session.
//
// All work runs on "com.kavro.audio.sender"; start, stop and enqueue return
// at once. A run token drawn at every start and stop makes the work of older
// runs do nothing. The run's socket is closed on the queue, so no late send
// can reach a descriptor number that was reused meanwhile. Events reach the
// handler on the queue; stopped goes to the handler of the run that stop took
// out, after that run's other events.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "model/AudioFormat.h"
#include "platform/SocketCalls.h"

namespace kavro {

struct AudioSenderConfiguration {
    std::string localIPAddress;
    std::string peerIPAddress;
    uint16_t port = 0;
    SessionGeneration generation;

    bool operator==(const AudioSenderConfiguration&) const = default;
};

struct AudioSenderEvent {
    enum class Kind { error, started, firstPacketSent, stopped };
    Kind kind = Kind::stopped;
    std::string text;  // error only

    static AudioSenderEvent error(std::string text) { return {Kind::error, std::move(text)}; }
    static AudioSenderEvent started() { return {Kind::started, {}}; }
    static AudioSenderEvent firstPacketSent() { return {Kind::firstPacketSent, {}}; }
    static AudioSenderEvent stopped() { return {Kind::stopped, {}}; }

    bool operator==(const AudioSenderEvent&) const = default;
};

class AudioSenderService : public std::enable_shared_from_this<AudioSenderService> {
  public:
    using EventHandler = std::function<void(const AudioSenderEvent&, SessionGeneration)>;

    static constexpr int sendBufferBytes = 1048576;
    static constexpr double formatIntervalSeconds = 1.0;
    static constexpr double statisticsIntervalSeconds = 30.0;
    static constexpr double sendWarningIntervalSeconds = 15.0;

    struct Options {
        std::shared_ptr<Executor> queue;                 // default: "com.kavro.audio.sender"
        std::shared_ptr<platform::SocketCalls> sockets;  // required
    };

    static std::shared_ptr<AudioSenderService> create(Options options);
    ~AudioSenderService();
    AudioSenderService(const AudioSenderService&) = delete;
    AudioSenderService& operator=(const AudioSenderService&) = delete;

    void start(AudioSenderConfiguration configuration, EventHandler eventHandler);
    void stop();
    void enqueue(CapturedAudioChunk chunk);

    // Sizes of the current stream format, in bytes.
    static int64_t frameBytes(const KavroAudioFormat& format);
    static int64_t packetBytes(const KavroAudioFormat& format);
    static int64_t backlogLimitBytes(const KavroAudioFormat& format);

  private:
    explicit AudioSenderService(Options options);

    double now() const { return queue_->clock().uptime(); }
    // On the queue.
    void setUp(const AudioSenderConfiguration& configuration, uint64_t token);
    void intake(const CapturedAudioChunk& chunk);
    void sendFormatPacket(uint64_t token);
    void sendPCMPacket(const Bytes& samples);
    bool sendDatagram(const Bytes& datagram);
    Bytes header(uint16_t rawType, uint32_t sequence, uint32_t payloadBytes) const;
    void emit(const AudioSenderEvent& event, uint64_t token);
    void fail(int fd, const std::string& text, uint64_t token);

    std::shared_ptr<Executor> queue_;
    std::shared_ptr<platform::SocketCalls> sockets_;

    // Guarded by lock_.
    std::mutex lock_;
    uint64_t token_ = 1;
    int socketFD_ = -1;
    std::optional<AudioSenderConfiguration> configuration_;
    EventHandler eventHandler_;
    sockaddr_in destination_{};
    TimerHandle formatTimer_;

    // On the queue only.
    uint32_t sequence_ = 1;
    Bytes pendingPCM_;
    KavroAudioFormat format_{48000, 2, 16, 1};
    bool firstPacketSent_ = false;
    uint64_t bytesSentSinceLog_ = 0;
    double lastLogUptime_ = 0;
};

}  // namespace kavro
