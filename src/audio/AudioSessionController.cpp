#include "audio/AudioSessionController.h"

#include "base/Executor.h"
#include "base/Socket.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr double rejectedPeerWarningIntervalSeconds = 5.0;

std::string text(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

// Runs fn on the main thread with the controller, when forwarder and controller still exist.
template <typename Fn>
void postToController(const std::weak_ptr<AudioSessionForwarder>& forwarder, Fn fn) {
    mainExecutor().post([forwarder, fn = std::move(fn)]() mutable {
        auto strong = forwarder.lock();
        if (!strong) return;
        if (auto target = strong->target.lock()) fn(*target);
    });
}

}  // namespace

AudioSessionController::Services AudioSessionController::Services::make(
    const AudioPlatformServices& platform) {
    Services services;
    services.receiver = AudioReceiverService::create({nullptr, platform.sockets});
    services.playback = AudioPlaybackEngine::create({platform.output, nullptr});
    services.capture = ScreenAudioCaptureService::create({platform.capture, nullptr, nullptr});
    services.sender = AudioSenderService::create({nullptr, platform.sockets});
    return services;
}

std::shared_ptr<AudioSessionController> AudioSessionController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, Services services) {
    std::shared_ptr<AudioSessionController> controller(
        new AudioSessionController(std::move(runtimeStore), std::move(services)));
    controller->forwarder_->target = controller;
    return controller;
}

AudioSessionController::AudioSessionController(std::weak_ptr<RuntimeStore> runtimeStore, Services services)
    : runtimeStore_(std::move(runtimeStore)),
      receiver_(std::move(services.receiver)),
      playback_(std::move(services.playback)),
      capture_(std::move(services.capture)),
      sender_(std::move(services.sender)),
      forwarder_(std::make_shared<AudioSessionForwarder>()) {}

void AudioSessionController::publish(AudioState state, ChannelState channel) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    NetworkSnapshot network = store->snapshot().network;
    network.audio = channel;
    store->apply(RuntimeUpdate::network(network));
    store->set(&RuntimeSnapshot::audio, state);
}

bool AudioSessionController::isCurrent(SessionGeneration generation, SessionRole role) const {
    if (!activeGeneration_ || *activeGeneration_ != generation || role_ != role) return false;
    auto store = runtimeStore_.lock();
    return store && store->snapshot().generation == generation;
}

void AudioSessionController::startController(const std::string& peerIPAddress,
                                             const std::string& localIPAddress, uint16_t port,
                                             SessionGeneration generation) {
    stop(false);
    if (!hasLinkPrefix(peerIPAddress) || !hasLinkPrefix(localIPAddress)) return;
    activeGeneration_ = generation;
    role_ = SessionRole::controller;
    firstReceivePacket_ = false;
    activeReceiveFormat_.reset();
    publish(AudioState::receiving, ChannelState::connecting);

    std::weak_ptr<AudioSessionForwarder> forwarder = forwarder_;
    receiver_->start(
        AudioReceiverConfiguration{localIPAddress, peerIPAddress, port, generation},
        [forwarder](ReceivedAudioPacket packet) {
            postToController(forwarder, [packet = std::move(packet)](AudioSessionController& controller) {
                controller.handleReceivedPacket(packet);
            });
        },
        [forwarder](const AudioReceiverEvent& event, SessionGeneration eventGeneration) {
            postToController(forwarder, [event, eventGeneration](AudioSessionController& controller) {
                controller.handleReceiverEvent(event, eventGeneration);
            });
        });
    logInfo("AUDIO", "controller audio start generation=" + text(generation) + " local=" + localIPAddress +
                         ":" + std::to_string(port) + " peer=" + peerIPAddress);
}

void AudioSessionController::startControlled(const std::string& peerIPAddress,
                                             const std::string& localIPAddress, uint16_t port,
                                             SessionGeneration generation) {
    stop(false);
    if (!hasLinkPrefix(peerIPAddress) || !hasLinkPrefix(localIPAddress)) return;
    activeGeneration_ = generation;
    role_ = SessionRole::controlled;
    firstSendPacket_ = false;
    captureFailed_ = false;
    publish(AudioState::sending, ChannelState::connecting);

    std::weak_ptr<AudioSessionForwarder> forwarder = forwarder_;
    sender_->start(AudioSenderConfiguration{localIPAddress, peerIPAddress, port, generation},
                   [forwarder](const AudioSenderEvent& event, SessionGeneration eventGeneration) {
                       postToController(forwarder,
                                        [event, eventGeneration](AudioSessionController& controller) {
                                            controller.handleSenderEvent(event, eventGeneration);
                                        });
                   });
    std::weak_ptr<AudioSenderService> sender = sender_;
    capture_->start(
        ScreenAudioCaptureConfiguration{generation, 48000, 2},
        [sender](CapturedAudioChunk chunk) {
            if (auto target = sender.lock()) target->enqueue(std::move(chunk));
        },
        [forwarder](const ScreenAudioCaptureEvent& event, SessionGeneration eventGeneration) {
            postToController(forwarder, [event, eventGeneration](AudioSessionController& controller) {
                controller.handleCaptureEvent(event, eventGeneration);
            });
        });
    logInfo("AUDIO", "controlled audio start generation=" + text(generation) + " local=" + localIPAddress +
                         " peer=" + peerIPAddress + ":" + std::to_string(port));
}

void AudioSessionController::stop(bool publish) {
    receiver_->stop();
    playback_->stop();
    capture_->stop();
    sender_->stop();
    activeGeneration_.reset();
    role_ = SessionRole::none;
    firstReceivePacket_ = false;
    firstSendPacket_ = false;
    captureFailed_ = false;
    activeReceiveFormat_.reset();
    if (publish) this->publish(AudioState::disconnected, ChannelState::disconnected);
}

bool AudioSessionController::needsRestart(SessionGeneration generation) const {
    if (!activeGeneration_ || *activeGeneration_ != generation) return true;
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation) return true;
    const ChannelState channel = store->snapshot().network.audio;
    return channel == ChannelState::error || channel == ChannelState::disconnected;
}

void AudioSessionController::setPlaybackEnabled(bool enabled) {
    if (enabled == playbackEnabled_) return;
    playbackEnabled_ = enabled;
    logInfo("AUDIO][PLAY", std::string("remote audio enabled=") + (enabled ? "1" : "0") + " generation=" +
                               (activeGeneration_ ? text(*activeGeneration_) : std::string("-")));
    if (!enabled) {
        playback_->stop();
        return;
    }
    configurePlayback();
}

void AudioSessionController::configurePlayback() {
    if (!playbackEnabled_ || role_ != SessionRole::controller || !activeGeneration_ ||
        !activeReceiveFormat_) {
        return;
    }
    const KavroAudioFormat& format = *activeReceiveFormat_;
    playback_->configure(format.sampleRate, format.channels, 16, 1, *activeGeneration_);
}

void AudioSessionController::handleReceiverEvent(const AudioReceiverEvent& event,
                                                 SessionGeneration generation) {
    if (!isCurrent(generation, SessionRole::controller)) return;
    switch (event.kind) {
        case AudioReceiverEvent::Kind::rejectedPeer:
            logRateLimited("WARN", "AUDIO][RECV", "rejected unexpected peer=" + event.text,
                           rejectedPeerWarningIntervalSeconds, "audio-recv-rejected-" + text(generation));
            break;
        case AudioReceiverEvent::Kind::error:
            publish(AudioState::error, ChannelState::error);
            logMessage("ERROR", "AUDIO][RECV", event.text);
            break;
        case AudioReceiverEvent::Kind::listening:
            publish(AudioState::receiving, ChannelState::connecting);
            break;
        case AudioReceiverEvent::Kind::firstPCM:
            firstReceivePacket_ = true;
            publish(AudioState::receiving, ChannelState::connected);
            logInfo("AUDIO][RECV", "first PCM generation=" + text(generation));
            break;
        case AudioReceiverEvent::Kind::stopped:
            publish(AudioState::disconnected, ChannelState::disconnected);
            break;
        case AudioReceiverEvent::Kind::format: {
            const KAVROAudioFormatDescription& format = event.format;
            const bool accepted =
                format.blockAlign == 2 * format.channels && isSupportedAudioSampleRate(format.sampleRate) &&
                format.bitsPerSample == 16 && (format.channels == 1 || format.channels == 2);
            if (!accepted) {
                publish(AudioState::error, ChannelState::error);
                logMessage("ERROR", "AUDIO][RECV",
                           "unsupported Windows audio format rate=" + std::to_string(format.sampleRate) +
                               " ch=" + std::to_string(format.channels) +
                               " bits=" + std::to_string(format.bitsPerSample) +
                               " block=" + std::to_string(format.blockAlign));
                break;
            }
            publish(AudioState::receiving, ChannelState::connected);
            const KavroAudioFormat announced{format.sampleRate, format.channels, 16, 1};
            if (activeReceiveFormat_ == announced) break;
            activeReceiveFormat_ = announced;
            configurePlayback();
            logInfo("AUDIO][RECV", "format changed generation=" + text(generation) +
                                       " rate=" + std::to_string(format.sampleRate) +
                                       " ch=" + std::to_string(format.channels) + " bits=16");
            break;
        }
    }
}

void AudioSessionController::handleReceivedPacket(const ReceivedAudioPacket& packet) {
    if (!isCurrent(packet.generation, SessionRole::controller)) return;
    const AudioPacketHeader& header = packet.header;
    if (header.rawType != AudioPacketHeader::pcmPacketType || header.formatTag != 1 ||
        header.bitsPerSample != 16 || (header.channels != 1 && header.channels != 2) ||
        header.samplesPerSecond == 0 ||
        packet.payload.size() % (static_cast<size_t>(header.channels) * 2) != 0) {
        return;
    }
    if (!playbackEnabled_) return;
    playback_->enqueuePCM(packet.payload, packet.generation);
}

void AudioSessionController::handleSenderEvent(const AudioSenderEvent& event, SessionGeneration generation) {
    if (!isCurrent(generation, SessionRole::controlled)) return;
    switch (event.kind) {
        case AudioSenderEvent::Kind::started:
            publish(AudioState::sending, ChannelState::connecting);
            break;
        case AudioSenderEvent::Kind::firstPacketSent:
            firstSendPacket_ = true;
            publish(AudioState::sending, ChannelState::connected);
            logInfo("AUDIO][SEND", "first PCM generation=" + text(generation));
            break;
        case AudioSenderEvent::Kind::stopped:
            publish(AudioState::disconnected, ChannelState::disconnected);
            break;
        case AudioSenderEvent::Kind::error:
            publish(AudioState::error, ChannelState::error);
            logMessage("ERROR", "AUDIO][SEND", event.text);
            break;
    }
}

void AudioSessionController::handleCaptureEvent(const ScreenAudioCaptureEvent& event,
                                                SessionGeneration generation) {
    if (!isCurrent(generation, SessionRole::controlled)) return;
    switch (event.kind) {
        case ScreenAudioCaptureEvent::Kind::prepared:
            logInfo("AUDIO][CAPTURE", "prepared generation=" + text(generation));
            break;
        case ScreenAudioCaptureEvent::Kind::started:
            logInfo("AUDIO][CAPTURE", "started generation=" + text(generation) +
                                          " source=system-output excludes_current_process=1");
            if (captureFailed_) {
                // Back after its sound server returned: the sender never stopped.
                captureFailed_ = false;
                publish(AudioState::sending,
                        firstSendPacket_ ? ChannelState::connected : ChannelState::connecting);
                logMessage("INFO", "AUDIO][CAPTURE", "reopened generation=" + text(generation));
            }
            break;
        case ScreenAudioCaptureEvent::Kind::stopped:
            break;
        case ScreenAudioCaptureEvent::Kind::error:
            captureFailed_ = true;
            publish(AudioState::error, ChannelState::error);
            logMessage("ERROR", "AUDIO][CAPTURE", event.text);
            break;
    }
}

}  // namespace kavro
