#include "video_send/VideoSenderService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/Socket.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "wire/VideoPacketHeader.h"

namespace kavro {

namespace {

constexpr const char* traceTag = "VIDEO][TRACE][SOCKET";
constexpr const char* sendTag = "VIDEO][SEND";
constexpr int pollSliceMilliseconds = 50;
constexpr double latencyLogIntervalSeconds = 30.0;

std::string g(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

int socketPendingError(int fd) {
    if (fd < 0) return -1;
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return -1;
    return value;
}

void setIntegerOption(int fd, int level, int option, int value) {
    if (setsockopt(fd, level, option, &value, sizeof value) != 0) {
        throw SenderSocketError(socketErrorDescription("setsockopt", errno));
    }
}

uint32_t wireSize(int64_t value) {
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX));
}

}  // namespace

void setSocketTimeoutOrThrow(int fd, int option, int milliseconds) {
    if (!setSocketTimeout(fd, option, milliseconds)) {
        throw SenderSocketError(socketErrorDescription("setsockopt timeout", errno));
    }
}

void bindLocalAddress(int fd, const std::string& localIPAddress) {
    if (!hasLinkPrefix(localIPAddress)) {
        throw SenderSocketError("invalid local Kavro address " + localIPAddress);
    }
    auto address = parseIPv4(localIPAddress);
    if (!address) throw SenderSocketError("inet_pton local failed " + localIPAddress);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    local.sin_addr = *address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw SenderSocketError(socketErrorDescription("bind local", errno));
    }
}

std::shared_ptr<VideoSenderService> VideoSenderService::create(const Clock& clock) {
    return std::shared_ptr<VideoSenderService>(new VideoSenderService(clock));
}

VideoSenderService::VideoSenderService(const Clock& clock)
    : clock_(clock), queue_(std::make_shared<SerialQueue>("com.kavro.video.sender")) {
    sendLogStart_ = clock_.uptime();
}

VideoSenderService::~VideoSenderService() {
    queue_->stop();
    if (descriptor_ >= 0) ::close(descriptor_);
}

void VideoSenderService::takeRequest() {
    std::lock_guard lock(requestLock_);
    --pendingRequests_;
}

VideoSendResult VideoSenderService::sendInOrder(const Packet& packet) {
    {
        std::lock_guard lock(socketLock_);
        bool pending = false;
        {
            std::lock_guard requests(requestLock_);
            pending = pendingRequests_ > 0;
        }
        if (!pending) return sendLocked(packet);
    }
    // A start or stop asked for before this frame goes first, as the queue orders them.
    VideoSendResult result;
    queue_->sync([&] {
        std::lock_guard lock(socketLock_);
        result = sendLocked(packet);
    });
    return result;
}

uint64_t VideoSenderService::latestSerial() {
    std::lock_guard lock(requestLock_);
    return latestRequestSerial_;
}

void VideoSenderService::start(VideoSenderConfiguration configuration, EventHandler eventHandler) {
    uint64_t serial;
    {
        std::lock_guard lock(requestLock_);
        serial = ++latestRequestSerial_;
        ++pendingRequests_;
    }
    std::weak_ptr<VideoSenderService> weak = weak_from_this();
    queue_->post([weak, serial, configuration = std::move(configuration),
                  eventHandler = std::move(eventHandler)]() mutable {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->socketLock_);
            self->takeRequest();
            self->startOnQueue(serial, std::move(configuration), std::move(eventHandler));
        }
    });
}

void VideoSenderService::stop() {
    {
        std::lock_guard lock(requestLock_);
        ++latestRequestSerial_;
        ++pendingRequests_;
    }
    std::weak_ptr<VideoSenderService> weak = weak_from_this();
    queue_->post([weak] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->socketLock_);
            self->takeRequest();
            self->stopOnQueue(true);
        }
    });
}

void VideoSenderService::startOnQueue(uint64_t serial, VideoSenderConfiguration configuration,
                                      EventHandler eventHandler) {
    if (serial != latestSerial()) {
        logInfo(traceTag, "action=start-superseded serial=" + std::to_string(serial) +
                              " generation=" + g(configuration.generation));
        return;
    }
    stopOnQueue(false);
    if (serial != latestSerial()) return;

    connectionSerial_ = serial;
    configuration_ = configuration;
    eventHandler_ = std::move(eventHandler);
    frameID_ = 0;
    firstFrameSent_ = false;
    restartLatencyInterval();
    const std::string peer = configuration.peerIPAddress + ":" + std::to_string(configuration.port);
    updateSnapshot([&](VideoSenderDiagnosticSnapshot& s) {
        s = VideoSenderDiagnosticSnapshot{};
        s.connectionSerial = serial;
        s.state = "starting";
        s.generation = configuration.generation;
        s.localEndpoint = configuration.localIPAddress + ":0";
        s.peerEndpoint = peer;
    });
    logInfo(traceTag, "action=start serial=" + std::to_string(serial) +
                          " generation=" + g(configuration.generation) +
                          " local=" + configuration.localIPAddress + ":0 peer=" + peer);
    emit(VideoSenderEvent::Kind::connecting, configuration.generation);
    connect(configuration, serial);
}

void VideoSenderService::connect(const VideoSenderConfiguration& configuration, uint64_t serial) {
    const SessionGeneration generation = configuration.generation;
    const std::string peer = configuration.peerIPAddress + ":" + std::to_string(configuration.port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        emit(VideoSenderEvent::Kind::error, generation, socketErrorDescription("socket", errno));
        return;
    }
    descriptor_ = fd;
    updateSnapshot([&](VideoSenderDiagnosticSnapshot& s) {
        s.state = "socket-created";
        s.descriptor = fd;
    });
    const std::string fdText = std::to_string(fd);
    const std::string serialText = std::to_string(serial);
    logInfo(traceTag,
            "action=socket-created serial=" + serialText + " fd=" + fdText + " generation=" + g(generation));

    std::string localEndpoint = configuration.localIPAddress + ":0";
    try {
        // Writes to a closed connection fail with EPIPE instead of raising SIGPIPE: every send passes
        // MSG_NOSIGNAL (Linux has no per-socket option for it).
        setIntegerOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
        setIntegerOption(fd, SOL_SOCKET, SO_SNDBUF, socketBufferBytes);
        setIntegerOption(fd, SOL_SOCKET, SO_RCVBUF, socketBufferBytes);
        setSocketTimeoutOrThrow(fd, SO_SNDTIMEO, sendTimeoutMilliseconds);
        setIntegerOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        bindLocalAddress(fd, configuration.localIPAddress);

        localEndpoint = socketEndpointDescription(fd, false);
        updateSnapshot([&](VideoSenderDiagnosticSnapshot& s) {
            s.state = "bound";
            s.localEndpoint = localEndpoint;
        });
        logInfo(traceTag, "action=connect-begin serial=" + serialText + " fd=" + fdText +
                              " generation=" + g(generation) + " local=" + localEndpoint + " peer=" + peer +
                              " timeout_ms=" + std::to_string(connectTimeoutMilliseconds));
        connectWithTimeout(fd, configuration.peerIPAddress, configuration.port, connectTimeoutMilliseconds,
                           serial);
    } catch (const SenderSocketError& error) {
        if (error.isCancelled()) {
            logInfo(traceTag, "action=connect-cancelled serial=" + serialText + " fd=" + fdText +
                                  " generation=" + g(generation) +
                                  " latest_serial=" + std::to_string(latestSerial()) +
                                  " local=" + localEndpoint + " peer=" + peer);
            closeSocket("connect-cancelled");
        } else if (latestSerial() == serial) {
            const int soError = socketPendingError(fd);
            updateSnapshot([&](VideoSenderDiagnosticSnapshot& s) {
                s.state = "connect-error";
                s.lastError = std::string(error.what()) + ",so_error=" + std::to_string(soError);
            });
            logMessage("WARN", traceTag,
                       "action=connect-error serial=" + serialText + " fd=" + fdText +
                           " generation=" + g(generation) + " local=" + localEndpoint + " peer=" + peer +
                           " so_error=" + std::to_string(soError) + " error=" + error.what());
            closeSocket("connect-error");
            if (configuration_ && configuration_->generation == generation) {
                emit(VideoSenderEvent::Kind::error, generation, error.what());
            }
        } else {
            logInfo(traceTag, "action=connect-superseded serial=" + serialText + " fd=" + fdText +
                                  " generation=" + g(generation) + " latest_serial=" +
                                  std::to_string(latestSerial()) + " error=" + error.what());
            closeSocket("connect-superseded");
        }
        return;
    }

    if (latestSerial() == serial && configuration_ && configuration_->generation == generation) {
        const std::string local = socketEndpointDescription(fd, false);
        const std::string remote = socketEndpointDescription(fd, true);
        updateSnapshot([&](VideoSenderDiagnosticSnapshot& s) {
            s.state = "connected";
            s.descriptor = fd;
            s.localEndpoint = local;
            s.peerEndpoint = remote;
        });
        logInfo(traceTag, "action=connect-ready serial=" + serialText + " fd=" + fdText +
                              " generation=" + g(generation) + " local=" + local + " peer=" + remote);
        logInfo("VIDEO][SEND][LOW_LATENCY",
                "generation=" + g(generation) + " serial=" + serialText + " fd=" + fdText +
                    " sndbuf=262144 rcvbuf=262144 send_timeout_ms=250 tcp_nodelay=1 "
                    "queue=blocking-one-frame");
        emit(VideoSenderEvent::Kind::connected, generation);
        return;
    }
    logMessage(
        "WARN", traceTag,
        "action=connected-but-stale serial=" + serialText + " fd=" + fdText + " generation=" + g(generation) +
            " current_generation=" + (configuration_ ? g(configuration_->generation) : std::string("-")));
    closeSocket("connected-but-stale");
}

void VideoSenderService::connectWithTimeout(int fd, const std::string& peerIPAddress, uint16_t port,
                                            int timeoutMilliseconds, uint64_t serial) {
    if (!hasLinkPrefix(peerIPAddress)) throw SenderSocketError("invalid peer Kavro address " + peerIPAddress);
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw SenderSocketError(socketErrorDescription("fcntl nonblock", errno));
    }
    // The descriptor is blocking again on every way out.
    struct RestoreFlags {
        int fd;
        int flags;
        ~RestoreFlags() { fcntl(fd, F_SETFL, flags); }
    } restore{fd, flags};

    auto address = parseIPv4(peerIPAddress);
    if (!address) throw SenderSocketError("inet_pton peer failed " + peerIPAddress);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = *address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return;
    if (errno != EINPROGRESS) throw SenderSocketError(socketErrorDescription("connect", errno));

    const double deadline = systemClock().uptime() + timeoutMilliseconds / 1000.0;
    if (latestSerial() != serial) throw SenderSocketError::cancelledError();
    for (;;) {
        const double remaining = std::max(0.0, std::ceil((deadline - systemClock().uptime()) * 1000.0));
        if (remaining < 1) {
            throw SenderSocketError("TCP video connect timeout peer=" + peerIPAddress + ":" +
                                    std::to_string(port));
        }
        pollfd entry{fd, POLLOUT, 0};
        const int result =
            ::poll(&entry, 1, static_cast<int>(std::min<double>(remaining, pollSliceMilliseconds)));
        if (result > 0) {
            if (latestSerial() != serial) break;
            if (entry.revents & POLLOUT) {
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                if (error == 0) return;
                throw SenderSocketError(socketErrorDescription("connect complete", error));
            }
            throw SenderSocketError("TCP video connect completed without POLLOUT revents=" +
                                    std::to_string(static_cast<int16_t>(entry.revents)));
        }
        if (result < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            if (latestSerial() != serial) break;
            throw SenderSocketError(socketErrorDescription("poll", error));
        }
        if (latestSerial() != serial) break;
    }
    throw SenderSocketError::cancelledError();
}

VideoSendResult VideoSenderService::send(const EncodedH264Frame& frame, int64_t desktopWidth,
                                         int64_t desktopHeight) {
    const Packet packet{0,
                        frame.annexB,
                        frame.width,
                        frame.height,
                        desktopWidth < 1 ? 0 : desktopWidth,
                        desktopHeight < 1 ? 0 : desktopHeight,
                        frame.generation,
                        0};
    return sendInOrder(packet);
}

VideoSendResult VideoSenderService::send(const EncodedMF444Frame& frame) {
    const Packet packet{1,
                        frame.payload ? ByteView(*frame.payload) : ByteView(),
                        frame.width,
                        frame.height,
                        frame.desktopWidth,
                        frame.desktopHeight,
                        frame.generation,
                        frame.encodeMilliseconds};
    return sendInOrder(packet);
}

VideoSendResult VideoSenderService::sendLocked(const Packet& packet) {
    if (!configuration_ || configuration_->generation != packet.generation || descriptor_ < 0) return {};
    const size_t limit = packet.flags == 0 ? h264PayloadLimit : fourTilePayloadLimit;
    if (packet.payload.empty() || packet.payload.size() > limit) return {};

    VideoPacketHeader header;
    header.frameID = frameID_;
    header.packetIndex = 0;
    header.packetCount = 1;
    header.frameSize = static_cast<uint32_t>(packet.payload.size());
    header.payloadSize = static_cast<uint32_t>(packet.payload.size());
    header.flags = packet.flags;
    header.videoWidth = wireSize(packet.width);
    header.videoHeight = wireSize(packet.height);
    header.desktopWidth = wireSize(packet.desktopWidth);
    header.desktopHeight = wireSize(packet.desktopHeight);
    header.colorMode = 0;
    header.transfer = 0;
    header.bitDepth = 8;
    header.hdrFlags = 256;
    const Bytes headerBytes = header.encoded();
    const auto total = static_cast<int64_t>(headerBytes.size() + packet.payload.size());

    const double start = systemClock().uptime();
    const bool sent =
        sendAll(headerBytes, "header") && descriptor_ >= 0 && sendAll(packet.payload, "payload");
    const double elapsed = (systemClock().uptime() - start) * 1000.0;
    const bool fourTile = packet.flags == 1;
    if (!sent) {
        closeSocket(fourTile ? "ultra-send-failed" : "send-failed");
        if (configuration_ && configuration_->generation == packet.generation) {
            emit(VideoSenderEvent::Kind::peerClosed, packet.generation);
        }
        return {false, 0, elapsed};
    }

    ++frameID_;
    const double now = clock_.uptime();
    updateSnapshot([&](VideoSenderDiagnosticSnapshot& s) {
        s.state = fourTile ? "sending-ultra" : "sending";
        s.frameID = frameID_;
        s.lastSendUptime = now;
        s.lastError = "-";
    });
    recordSendLatency(total, packet.generation, elapsed);
    if (!firstFrameSent_) {
        firstFrameSent_ = true;
        updateSnapshot([](VideoSenderDiagnosticSnapshot& s) { s.firstFrameSent = true; });
        if (fourTile) {
            logInfo("VIDEO][ULTRA][SEND", "first frame sent frame_id=" + std::to_string(frameID_) +
                                              " bytes=" + std::to_string(packet.payload.size()) +
                                              " encode_ms=" + formatFixed(packet.encodeMilliseconds, 2));
        } else {
            logInfo(traceTag, "action=first-frame serial=" + std::to_string(connectionSerial_) + " fd=" +
                                  std::to_string(descriptor_) + " generation=" + g(packet.generation) +
                                  " frame_id=" + std::to_string(frameID_) +
                                  " local=" + socketEndpointDescription(descriptor_, false) +
                                  " peer=" + socketEndpointDescription(descriptor_, true));
        }
        emit(VideoSenderEvent::Kind::firstFrameSent, packet.generation);
    }
    return {true, total, elapsed};
}

bool VideoSenderService::sendAll(ByteView segment, const char* segmentName) {
    size_t offset = 0;
    while (offset < segment.size()) {
        const size_t piece = std::min(writePieceBytes, segment.size() - offset);
        const ssize_t written = ::send(descriptor_, segment.data() + offset, piece, MSG_NOSIGNAL);
        if (written >= 1) {
            offset += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;

        const int error = written == 0 ? 0 : errno;
        const int soError = socketPendingError(descriptor_);
        const std::string local = socketEndpointDescription(descriptor_, false);
        const std::string peer = socketEndpointDescription(descriptor_, true);
        const std::string text = std::strerror(error);
        const std::string sentText = std::to_string(offset) + "/" + std::to_string(segment.size());
        updateSnapshot([&](VideoSenderDiagnosticSnapshot& s) {
            s.state = "send-failed";
            s.descriptor = descriptor_;
            s.frameID = frameID_;
            s.lastError = std::string("segment=") + segmentName + ",errno=" + std::to_string(error) +
                          ",so_error=" + std::to_string(soError) + ",text=" + text;
            s.localEndpoint = local;
            s.peerEndpoint = peer;
        });
        const std::string common =
            "serial=" + std::to_string(connectionSerial_) + " fd=" + std::to_string(descriptor_) +
            " frame_id=" + std::to_string(frameID_) + " segment=" + segmentName + " sent=" + sentText;
        logMessage("WARN", sendTag,
                   "send failed " + common + " errno=" + std::to_string(error) + " " + text +
                       " so_error=" + std::to_string(soError) + " local=" + local + " peer=" + peer);
        logMessage("WARN", traceTag,
                   "action=send-failed " + common + " errno=" + std::to_string(error) +
                       " so_error=" + std::to_string(soError) + " local=" + local + " peer=" + peer);
        return false;
    }
    return true;
}

void VideoSenderService::closeSocket(const std::string& reason) {
    if (descriptor_ < 0) return;
    const int fd = descriptor_;
    logInfo(traceTag, "action=close serial=" + std::to_string(connectionSerial_) + " fd=" +
                          std::to_string(fd) + " reason=" + reason + " frame_id=" + std::to_string(frameID_) +
                          " local=" + socketEndpointDescription(fd, false) +
                          " peer=" + socketEndpointDescription(fd, true));
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    descriptor_ = -1;
    updateSnapshot([&](VideoSenderDiagnosticSnapshot& s) {
        s.descriptor = -1;
        if (s.state != "send-failed" && s.state != "connect-error") s.state = "closed-" + reason;
    });
}

void VideoSenderService::stopOnQueue(bool logStop) {
    const bool hadConfiguration = configuration_.has_value();
    const SessionGeneration generation = hadConfiguration ? configuration_->generation : SessionGeneration();
    closeSocket("stop");
    configuration_.reset();
    eventHandler_ = nullptr;
    frameID_ = 0;
    firstFrameSent_ = false;
    updateSnapshot([](VideoSenderDiagnosticSnapshot& s) {
        s.state = "stopped";
        s.descriptor = -1;
        s.firstFrameSent = false;
    });
    restartLatencyInterval();
    if (logStop && hadConfiguration) logInfo(sendTag, "stopped generation=" + g(generation));
}

void VideoSenderService::restartLatencyInterval() {
    sendLogStart_ = clock_.uptime();
    sendFramesSinceLog_ = 0;
    sendBytesSinceLog_ = 0;
    sendTotalMilliseconds_ = 0;
    sendMaximumMilliseconds_ = 0;
}

void VideoSenderService::recordSendLatency(int64_t bytes, SessionGeneration generation, double milliseconds) {
    ++sendFramesSinceLog_;
    if (bytes > 0) sendBytesSinceLog_ += static_cast<uint64_t>(bytes);
    sendTotalMilliseconds_ += milliseconds;
    sendMaximumMilliseconds_ = std::max(sendMaximumMilliseconds_, milliseconds);
    const double elapsed = clock_.uptime() - sendLogStart_;
    if (elapsed < latencyLogIntervalSeconds) return;
    char text[256];
    std::snprintf(
        text, sizeof text,
        "generation=%llu frames=%llu avg_send_ms=%.2f max_send_ms=%.2f wire_mbps=%.2f backlog_frames=0",
        static_cast<unsigned long long>(generation.rawValue),
        static_cast<unsigned long long>(sendFramesSinceLog_),
        sendFramesSinceLog_ ? sendTotalMilliseconds_ / static_cast<double>(sendFramesSinceLog_) : 0.0,
        sendMaximumMilliseconds_, static_cast<double>(sendBytesSinceLog_) * 8 / elapsed / 1000000.0);
    logInfo("VIDEO][SEND][LATENCY", text);
    restartLatencyInterval();
}

void VideoSenderService::emit(VideoSenderEvent::Kind kind, SessionGeneration generation,
                              std::string message) {
    if (eventHandler_) eventHandler_(VideoSenderEvent{kind, std::move(message)}, generation);
}

std::string VideoSenderService::diagnosticSummary() {
    VideoSenderDiagnosticSnapshot s;
    {
        std::lock_guard lock(diagnosticLock_);
        s = diagnosticSnapshot_;
    }
    const long long age =
        s.lastSendUptime > 0
            ? static_cast<long long>(std::max(0.0, clock_.uptime() - s.lastSendUptime) * 1000)
            : -1;
    return "serial=" + std::to_string(s.connectionSerial) + ",state=" + s.state +
           ",fd=" + std::to_string(s.descriptor) + ",generation=" + g(s.generation) +
           ",frame_id=" + std::to_string(s.frameID) + ",first=" + (s.firstFrameSent ? "1" : "0") +
           ",last_send_age_ms=" + std::to_string(age) + ",local=" + s.localEndpoint +
           ",peer=" + s.peerEndpoint + ",last_error=" + s.lastError;
}

}  // namespace kavro
