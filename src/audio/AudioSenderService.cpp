#include "audio/AudioSenderService.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"
#include "wire/AudioPacketHeader.h"

namespace kavro {

namespace {

constexpr const char* logTag = "AUDIO][SEND";

std::string generationText(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

}  // namespace

int64_t AudioSenderService::frameBytes(const KavroAudioFormat& format) {
    return format.channels * (format.bitsPerSample >= 8 ? format.bitsPerSample / 8 : 1);
}

int64_t AudioSenderService::packetBytes(const KavroAudioFormat& format) {
    const int64_t frame = frameBytes(format);
    return std::max(frame, frame * (format.sampleRate / 100));
}

int64_t AudioSenderService::backlogLimitBytes(const KavroAudioFormat& format) {
    const int64_t frame = frameBytes(format);
    return std::max(frame * (format.sampleRate / 100), frame * format.sampleRate / 5);
}

std::shared_ptr<AudioSenderService> AudioSenderService::create(Options options) {
    return std::shared_ptr<AudioSenderService>(new AudioSenderService(std::move(options)));
}

AudioSenderService::AudioSenderService(Options options)
    : queue_(options.queue ? std::move(options.queue)
                           : std::make_shared<SerialQueue>("com.kavro.audio.sender")),
      sockets_(std::move(options.sockets)) {}

AudioSenderService::~AudioSenderService() {
    std::lock_guard lock(lock_);
    formatTimer_.cancel();
    if (socketFD_ >= 0) sockets_->close(socketFD_);
}

void AudioSenderService::start(AudioSenderConfiguration configuration, EventHandler eventHandler) {
    stop();
    uint64_t token = 0;
    {
        std::lock_guard lock(lock_);
        token = ++token_;
        configuration_ = configuration;
        eventHandler_ = std::move(eventHandler);
    }
    std::weak_ptr<AudioSenderService> weak = weak_from_this();
    queue_->post([weak, configuration = std::move(configuration), token] {
        if (auto self = weak.lock()) self->setUp(configuration, token);
    });
}

void AudioSenderService::stop() {
    int fd = -1;
    std::optional<AudioSenderConfiguration> configuration;
    EventHandler handler;
    {
        std::lock_guard lock(lock_);
        ++token_;
        fd = std::exchange(socketFD_, -1);
        formatTimer_.cancel();
        formatTimer_ = TimerHandle();
        configuration = std::exchange(configuration_, std::nullopt);
        handler = std::exchange(eventHandler_, nullptr);
    }
    std::weak_ptr<AudioSenderService> weak = weak_from_this();
    auto sockets = sockets_;
    // Behind every task of the run: its sends are over before the descriptor goes.
    queue_->post([weak, sockets, fd, configuration, handler] {
        if (fd >= 0) sockets->close(fd);
        if (auto self = weak.lock()) {
            self->pendingPCM_.clear();
            self->sequence_ = 1;
            self->firstPacketSent_ = false;
        }
        if (configuration && handler) handler(AudioSenderEvent::stopped(), configuration->generation);
    });
}

void AudioSenderService::enqueue(CapturedAudioChunk chunk) {
    std::weak_ptr<AudioSenderService> weak = weak_from_this();
    queue_->post([weak, chunk = std::move(chunk)] {
        if (auto self = weak.lock()) self->intake(chunk);
    });
}

void AudioSenderService::emit(const AudioSenderEvent& event, uint64_t token) {
    EventHandler handler;
    SessionGeneration generation;
    {
        std::lock_guard lock(lock_);
        if (token != token_ || !eventHandler_ || !configuration_) return;
        handler = eventHandler_;
        generation = configuration_->generation;
    }
    handler(event, generation);
}

void AudioSenderService::fail(int fd, const std::string& text, uint64_t token) {
    if (fd >= 0) sockets_->close(fd);
    emit(AudioSenderEvent::error(text), token);
}

void AudioSenderService::setUp(const AudioSenderConfiguration& configuration, uint64_t token) {
    const int fd = sockets_->openSocket(SOCK_DGRAM);
    if (fd < 0) {
        fail(-1, "UDP audio socket failed errno=" + std::to_string(errno), token);
        return;
    }
    (void)sockets_->setIntOption(fd, SOL_SOCKET, SO_SNDBUF, sendBufferBytes);
    const auto local = parseIPv4(configuration.localIPAddress);
    if (!local) {
        fail(fd, "Invalid local audio IP " + configuration.localIPAddress, token);
        return;
    }
    if (sockets_->bind(fd, ipv4SocketAddress(*local, 0)) != 0) {
        fail(fd, "UDP audio bind failed errno=" + std::to_string(errno), token);
        return;
    }
    const auto peer = parseIPv4(configuration.peerIPAddress);
    if (!peer) {
        fail(fd, "Invalid peer audio IP " + configuration.peerIPAddress, token);
        return;
    }
    {
        std::lock_guard lock(lock_);
        if (token != token_) {
            sockets_->close(fd);
            return;
        }
        socketFD_ = fd;
        destination_ = ipv4SocketAddress(*peer, configuration.port);
    }
    sequence_ = 1;
    pendingPCM_.clear();
    firstPacketSent_ = false;
    bytesSentSinceLog_ = 0;
    lastLogUptime_ = now();

    sendFormatPacket(token);
    std::weak_ptr<AudioSenderService> weak = weak_from_this();
    TimerHandle timer = queue_->postRepeating(formatIntervalSeconds, [weak, token] {
        if (auto self = weak.lock()) self->sendFormatPacket(token);
    });
    {
        std::lock_guard lock(lock_);
        if (token != token_) {
            timer.cancel();  // a stop came in meanwhile and took no timer
            return;
        }
        formatTimer_.cancel();
        formatTimer_ = timer;
    }
    emit(AudioSenderEvent::started(), token);
    logInfo(logTag, "started generation=" + generationText(configuration.generation) +
                        " local=" + configuration.localIPAddress + " peer=" + configuration.peerIPAddress +
                        ":" + std::to_string(configuration.port) + " format=PCM16/48000/2ch");
}

void AudioSenderService::intake(const CapturedAudioChunk& chunk) {
    std::optional<AudioSenderConfiguration> configuration;
    {
        std::lock_guard lock(lock_);
        configuration = configuration_;
    }
    if (!configuration) return;
    const KavroAudioFormat& format = chunk.format;
    if (chunk.generation != configuration->generation || format.formatTag != 1 ||
        !isSupportedAudioSampleRate(format.sampleRate) || format.bitsPerSample != 16 ||
        (format.channels != 1 && format.channels != 2)) {
        return;
    }
    format_ = {format.sampleRate, format.channels, 16, 1};
    pendingPCM_.insert(pendingPCM_.end(), chunk.pcm16Interleaved.begin(), chunk.pcm16Interleaved.end());

    const auto frame = static_cast<size_t>(std::max<int64_t>(1, frameBytes(format_)));
    const auto limit = static_cast<size_t>(backlogLimitBytes(format_));
    if (pendingPCM_.size() > limit) {
        const size_t excess = (pendingPCM_.size() - limit) / frame * frame;
        pendingPCM_.erase(pendingPCM_.begin(), pendingPCM_.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    const auto packet = static_cast<size_t>(packetBytes(format_));
    while (pendingPCM_.size() >= packet) {
        const Bytes samples(pendingPCM_.begin(), pendingPCM_.begin() + static_cast<std::ptrdiff_t>(packet));
        pendingPCM_.erase(pendingPCM_.begin(), pendingPCM_.begin() + static_cast<std::ptrdiff_t>(packet));
        sendPCMPacket(samples);
    }
}

Bytes AudioSenderService::header(uint16_t rawType, uint32_t sequence, uint32_t payloadBytes) const {
    AudioPacketHeader header;
    header.rawType = rawType;
    header.sequence = sequence;
    header.payloadBytes = payloadBytes;
    header.samplesPerSecond = static_cast<uint32_t>(format_.sampleRate);
    header.channels = static_cast<uint16_t>(format_.channels);
    header.bitsPerSample = static_cast<uint16_t>(format_.bitsPerSample);
    header.formatTag = static_cast<uint16_t>(format_.formatTag);
    header.blockAlign = static_cast<uint16_t>(frameBytes(format_));
    header.averageBytesPerSecond = static_cast<uint32_t>(frameBytes(format_) * format_.sampleRate);
    return header.encode();
}

void AudioSenderService::sendFormatPacket(uint64_t token) {
    {
        std::lock_guard lock(lock_);
        if (!configuration_ || token != token_) return;
    }
    const Bytes block = encoded(format_);
    Bytes datagram = header(AudioPacketHeader::formatPacketType, 0, static_cast<uint32_t>(block.size()));
    datagram.insert(datagram.end(), block.begin(), block.end());
    (void)sendDatagram(datagram);
}

void AudioSenderService::sendPCMPacket(const Bytes& samples) {
    const uint32_t sequence = sequence_++;
    Bytes datagram =
        header(AudioPacketHeader::pcmPacketType, sequence, static_cast<uint32_t>(samples.size()));
    datagram.insert(datagram.end(), samples.begin(), samples.end());
    if (!sendDatagram(datagram) || firstPacketSent_) return;
    firstPacketSent_ = true;
    uint64_t token = 0;
    {
        std::lock_guard lock(lock_);
        token = token_;
    }
    emit(AudioSenderEvent::firstPacketSent(), token);
}

bool AudioSenderService::sendDatagram(const Bytes& datagram) {
    int fd = -1;
    sockaddr_in destination{};
    SessionGeneration generation;
    {
        std::lock_guard lock(lock_);
        fd = socketFD_;
        destination = destination_;
        if (configuration_) generation = configuration_->generation;
    }
    if (fd < 0) return false;
    const ssize_t result = sockets_->sendTo(fd, datagram.data(), datagram.size(), destination);
    if (result == static_cast<ssize_t>(datagram.size())) {
        bytesSentSinceLog_ += datagram.size();
        const double uptime = now();
        const double elapsed = uptime - lastLogUptime_;
        if (elapsed >= statisticsIntervalSeconds) {
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.1f",
                          static_cast<double>(bytesSentSinceLog_) * 8 / 1000 / std::max(elapsed, 1.0));
            logInfo(logTag, "stat generation=" + generationText(generation) +
                                " seq=" + std::to_string(sequence_) + " kbps=" + rate +
                                " pending=" + std::to_string(pendingPCM_.size()));
            bytesSentSinceLog_ = 0;
            lastLogUptime_ = uptime;
        }
        return true;
    }
    const int error = errno;
    logRateLimited(
        "WARN", logTag,
        "sendto failed generation=" + generationText(generation) + " errno=" + std::to_string(error) +
            " sent=" + std::to_string(result) + " expected=" + std::to_string(datagram.size()),
        sendWarningIntervalSeconds, "audio-send-" + generationText(generation) + "-" + std::to_string(error));
    return false;
}

}  // namespace kavro
