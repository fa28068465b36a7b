// The controller's audio receiver: a UDP socket bound to the local link
// address and the audio port (no address or port sharing, so no other local
// process can bind it and take or inject the sound), datagrams accepted only
// from the session's peer, each checked with the "RKVA" header decoder and
// handed on with the run's generation; format announcements, the first PCM
// datagram, listening, stopped, wrong senders and failures are events. Lost
// PCM packets are counted from the sequence numbers and reported with the
// byte rate in a statistics line. One per process.
//
// Datagrams are read on "com.kavro.audio.receiver" when the socket becomes
// readable; start and stop return at once. A run token drawn at every start
// and stop makes an older run do nothing. The run's socket is closed on the
// queue after its read source is cancelled, and stopped is reported behind
// every other event of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Executor.h"
#include "model/Bytes.h"
#include "model/SessionState.h"
#include "platform/SocketCalls.h"
#include "wire/AudioPacketHeader.h"

namespace kavro {

struct AudioReceiverConfiguration {
    std::string localIPAddress;
    std::string expectedPeerIPAddress;
    uint16_t port = 0;
    SessionGeneration generation;

    bool operator==(const AudioReceiverConfiguration&) const = default;
};

struct KAVROAudioFormatDescription {
    int64_t sampleRate = 0;
    int64_t channels = 0;
    int64_t bitsPerSample = 0;
    int64_t blockAlign = 0;
    int64_t averageBytesPerSecond = 0;

    bool operator==(const KAVROAudioFormatDescription&) const = default;
};

struct ReceivedAudioPacket {
    AudioPacketHeader header;
    Bytes payload;  // exactly header.payloadBytes
    std::string sourceIPAddress;
    SessionGeneration generation;
};

struct AudioReceiverEvent {
    enum class Kind { format, rejectedPeer, error, listening, firstPCM, stopped };
    Kind kind = Kind::stopped;
    KAVROAudioFormatDescription format;  // format only
    std::string text;                    // rejectedPeer: the sender's address; error: the message

    static AudioReceiverEvent formatAnnounced(KAVROAudioFormatDescription format) {
        return {Kind::format, format, {}};
    }
    static AudioReceiverEvent rejectedPeer(std::string address) {
        return {Kind::rejectedPeer, {}, std::move(address)};
    }
    static AudioReceiverEvent error(std::string text) { return {Kind::error, {}, std::move(text)}; }
    static AudioReceiverEvent listening() { return {Kind::listening, {}, {}}; }
    static AudioReceiverEvent firstPCM() { return {Kind::firstPCM, {}, {}}; }
    static AudioReceiverEvent stopped() { return {Kind::stopped, {}, {}}; }

    bool operator==(const AudioReceiverEvent&) const = default;
};

class AudioReceiverService : public std::enable_shared_from_this<AudioReceiverService> {
  public:
    using PacketHandler = std::function<void(ReceivedAudioPacket)>;
    using EventHandler = std::function<void(const AudioReceiverEvent&, SessionGeneration)>;

    static constexpr int receiveBufferBytes = 1048576;
    static constexpr size_t datagramCapacity = 16384;
    // Datagrams read per readiness before other work of the queue gets a turn.
    static constexpr int datagramsPerWake = 64;
    static constexpr double statisticsIntervalSeconds = 30.0;
    static constexpr double diagnosticStatisticsIntervalSeconds = 5.0;
    static constexpr double invalidDatagramWarningIntervalSeconds = 5.0;

    struct Options {
        std::shared_ptr<Executor> queue;                 // default: "com.kavro.audio.receiver"
        std::shared_ptr<platform::SocketCalls> sockets;  // required
    };

    static std::shared_ptr<AudioReceiverService> create(Options options);
    ~AudioReceiverService();
    AudioReceiverService(const AudioReceiverService&) = delete;
    AudioReceiverService& operator=(const AudioReceiverService&) = delete;

    void start(AudioReceiverConfiguration configuration, PacketHandler packetHandler,
               EventHandler eventHandler);
    void stop();

  private:
    struct Run;

    explicit AudioReceiverService(Options options);
    // On the queue.
    void setUp(const std::shared_ptr<Run>& run);
    void drain(const std::shared_ptr<Run>& run);
    void handleDatagram(Run& run, ByteView datagram, const std::string& source);
    void writeStatistics(Run& run);
    bool isCurrent(uint64_t token);

    std::shared_ptr<Executor> queue_;
    std::shared_ptr<platform::SocketCalls> sockets_;

    std::mutex lock_;
    uint64_t token_ = 1;
    std::shared_ptr<Run> current_;  // the run whose socket is open
};

}  // namespace kavro
