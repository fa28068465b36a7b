#include "audio/AudioReceiverService.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {
constexpr const char* logTag = "AUDIO][RECV";
}

struct AudioReceiverService::Run {
    AudioReceiverConfiguration configuration;
    uint64_t token = 0;
    PacketHandler packetHandler;
    EventHandler eventHandler;
    int fd = -1;
    std::unique_ptr<platform::ReadSource> readSource;

    // Statistics and loss counting of the run.
    uint64_t byteCount = 0;
    uint64_t lossCount = 0;
    uint32_t lastSequence = 0;
    bool noPCMYet = true;
    bool firstPCMUnreported = true;
    double statisticsUptime = 0;

    void emit(const AudioReceiverEvent& event) {
        if (eventHandler) eventHandler(event, configuration.generation);
    }
};

std::shared_ptr<AudioReceiverService> AudioReceiverService::create(Options options) {
    return std::shared_ptr<AudioReceiverService>(new AudioReceiverService(std::move(options)));
}

AudioReceiverService::AudioReceiverService(Options options)
    : queue_(options.queue ? std::move(options.queue)
                           : std::make_shared<SerialQueue>("com.kavro.audio.receiver")),
      sockets_(std::move(options.sockets)) {}

AudioReceiverService::~AudioReceiverService() {
    std::lock_guard lock(lock_);
    if (!current_) return;
    if (current_->readSource) current_->readSource->cancel();
    sockets_->close(current_->fd);
}

bool AudioReceiverService::isCurrent(uint64_t token) {
    std::lock_guard lock(lock_);
    return token == token_;
}

void AudioReceiverService::start(AudioReceiverConfiguration configuration, PacketHandler packetHandler,
                                 EventHandler eventHandler) {
    stop();
    auto run = std::make_shared<Run>();
    run->configuration = std::move(configuration);
    run->packetHandler = std::move(packetHandler);
    run->eventHandler = std::move(eventHandler);
    {
        std::lock_guard lock(lock_);
        run->token = ++token_;
    }
    std::weak_ptr<AudioReceiverService> weak = weak_from_this();
    queue_->post([weak, run] {
        if (auto self = weak.lock()) self->setUp(run);
    });
}

void AudioReceiverService::stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(lock_);
        ++token_;
        run = std::exchange(current_, nullptr);
    }
    if (!run) return;
    // No handler runs for the source after this; the descriptor goes on the queue, behind the run's work.
    if (run->readSource) run->readSource->cancel();
    auto sockets = sockets_;
    queue_->post([run, sockets] {
        run->readSource.reset();
        sockets->close(run->fd);
        run->emit(AudioReceiverEvent::stopped());
    });
}

void AudioReceiverService::setUp(const std::shared_ptr<Run>& run) {
    const AudioReceiverConfiguration& configuration = run->configuration;
    const int fd = sockets_->openSocket(SOCK_DGRAM);
    if (fd < 0) {
        run->emit(AudioReceiverEvent::error("UDP audio socket failed errno=" + std::to_string(errno)));
        return;
    }
    (void)sockets_->setIntOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBufferBytes);
    const int flags = sockets_->statusFlags(fd);
    if (flags >= 0) (void)sockets_->setStatusFlags(fd, flags | O_NONBLOCK);
    const auto local = parseIPv4(configuration.localIPAddress);
    if (!local) {
        sockets_->close(fd);
        run->emit(AudioReceiverEvent::error("Invalid local audio IP " + configuration.localIPAddress));
        return;
    }
    if (sockets_->bind(fd, ipv4SocketAddress(*local, configuration.port)) != 0) {
        const int error = errno;
        sockets_->close(fd);
        run->emit(AudioReceiverEvent::error("UDP audio bind failed " + configuration.localIPAddress + ":" +
                                            std::to_string(configuration.port) +
                                            " errno=" + std::to_string(error)));
        return;
    }
    bool current = false;
    {
        std::lock_guard lock(lock_);
        current = run->token == token_;
        if (current) {
            std::weak_ptr<AudioReceiverService> weak = weak_from_this();
            std::weak_ptr<Run> weakRun = run;
            run->fd = fd;
            run->readSource = sockets_->watchReadable(fd, queue_, [weak, weakRun] {
                auto self = weak.lock();
                auto current = weakRun.lock();
                if (self && current) self->drain(current);
            });
            current_ = run;
        }
    }
    if (!current) {
        sockets_->close(fd);
        return;
    }
    run->statisticsUptime = queue_->clock().uptime();
    run->emit(AudioReceiverEvent::listening());
    logInfo(logTag, "listening generation=" + std::to_string(configuration.generation.rawValue) +
                        " local=" + configuration.localIPAddress + ":" + std::to_string(configuration.port) +
                        " peer=" + configuration.expectedPeerIPAddress);
}

void AudioReceiverService::drain(const std::shared_ptr<Run>& run) {
    uint8_t buffer[datagramCapacity];
    for (int i = 0; i < datagramsPerWake; ++i) {
        if (!isCurrent(run->token)) return;
        sockaddr_in source{};
        uint32_t arrivalInterface = 0;
        const ssize_t count = sockets_->receiveFrom(run->fd, buffer, sizeof buffer, source, arrivalInterface);
        if (count < 0) return;  // drained (or failed: the next readiness tries again)
        if (count == 0) continue;
        std::string address = source.sin_family == AF_INET ? ipv4String(source.sin_addr) : std::string();
        if (address.empty()) address = "-";
        handleDatagram(*run, ByteView(buffer, static_cast<size_t>(count)), address);
    }
}

void AudioReceiverService::handleDatagram(Run& run, ByteView datagram, const std::string& source) {
    if (source != run.configuration.expectedPeerIPAddress) {
        run.emit(AudioReceiverEvent::rejectedPeer(source));
        return;
    }
    std::optional<AudioPacketHeader> header;
    try {
        header = AudioPacketHeader::decode(datagram);
        const int64_t needed = AudioPacketHeader::headerSize + static_cast<int64_t>(header->payloadBytes);
        if (static_cast<int64_t>(datagram.size()) < needed) {
            throw WireCodingError::truncated(needed, static_cast<int64_t>(datagram.size()));
        }
    } catch (const WireCodingError& error) {
        header.reset();
        logRateLimited("WARN", logTag,
                       "invalid datagram bytes=" + std::to_string(datagram.size()) + " peer=" + source +
                           " error=" + error.description(),
                       invalidDatagramWarningIntervalSeconds,
                       "audio-recv-invalid-" + std::to_string(run.configuration.generation.rawValue));
    }
    if (header) {
        const auto payload = datagram.subspan(AudioPacketHeader::headerSize, header->payloadBytes);
        if (header->rawType == AudioPacketHeader::pcmPacketType) {
            if (!run.noPCMYet) {
                const uint32_t expected = run.lastSequence + 1;
                if (header->sequence != expected) {
                    run.lossCount += header->sequence < expected ? 1 : header->sequence - expected;
                }
            }
            run.byteCount += payload.size();
            if (run.firstPCMUnreported) run.emit(AudioReceiverEvent::firstPCM());
            run.lastSequence = header->sequence;
            run.noPCMYet = false;
            run.firstPCMUnreported = false;
        } else if (header->rawType == AudioPacketHeader::formatPacketType) {
            run.emit(AudioReceiverEvent::formatAnnounced({header->samplesPerSecond, header->channels,
                                                          header->bitsPerSample, header->blockAlign,
                                                          header->averageBytesPerSecond}));
        }
        if (run.packetHandler) {
            run.packetHandler(ReceivedAudioPacket{*header, Bytes(payload.begin(), payload.end()), source,
                                                  run.configuration.generation});
        }
    }
    writeStatistics(run);
}

void AudioReceiverService::writeStatistics(Run& run) {
    const double interval =
        isDiagnosticModeEnabled() ? diagnosticStatisticsIntervalSeconds : statisticsIntervalSeconds;
    const double uptime = queue_->clock().uptime();
    if (uptime - run.statisticsUptime < interval) return;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(run.byteCount) * 8 / 1000 / interval);
    logInfo(logTag, "stat generation=" + std::to_string(run.configuration.generation.rawValue) +
                        " interval_s=" + std::to_string(static_cast<int64_t>(interval)) + " kbps=" + rate +
                        " lost=" + std::to_string(run.lossCount) +
                        " last_seq=" + std::to_string(run.lastSequence));
    run.byteCount = 0;
    run.lossCount = 0;
    run.statisticsUptime = uptime;
}

}  // namespace kavro
