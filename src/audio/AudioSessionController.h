// The audio channel of a session, for both roles. On the controller it runs
// the receiver and the playback engine: it accepts or refuses the format the
// peer announces, configures playback for it and passes the PCM on. On the
// controlled side it runs system audio capture and the sender, the chunks
// going straight from capture to the sender. It publishes the channel's
// state (snapshot audio and network audio) and answers whether the channel of
// a generation needs a restart. The controller's playback follows the
// remote-audio switch: off, nothing is played while the channel stays up.
//
// Main thread only. The services report through a forwarder that holds the
// controller weakly, each report moved to the main thread first; a report of
// another generation, of the other role, or after the store is gone is
// dropped without a word. Created once by the composition root.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/AudioPlaybackEngine.h"
#include "audio/AudioReceiverService.h"
#include "audio/AudioSenderService.h"
#include "audio/ScreenAudioCaptureService.h"
#include "model/StateEnums.h"
#include "runtime/RuntimeStore.h"

namespace kavro {

class AudioSessionController;

// Holds the controller weakly; every service handler goes through it.
class AudioSessionForwarder {
  public:
    std::weak_ptr<AudioSessionController> target;
};

// What the audio services run on; the composition root fills it from the platform.
struct AudioPlatformServices {
    std::shared_ptr<platform::SystemAudioCapture> capture;
    std::shared_ptr<platform::AudioOutput> output;
    std::shared_ptr<platform::SocketCalls> sockets;
};

class AudioSessionController : public std::enable_shared_from_this<AudioSessionController> {
  public:
    struct Services {
        std::shared_ptr<AudioReceiverService> receiver;
        std::shared_ptr<AudioPlaybackEngine> playback;
        std::shared_ptr<ScreenAudioCaptureService> capture;
        std::shared_ptr<AudioSenderService> sender;

        // Each service on its own default queue over the given platform.
        static Services make(const AudioPlatformServices& platform);
    };

    static std::shared_ptr<AudioSessionController> create(std::weak_ptr<RuntimeStore> runtimeStore,
                                                          Services services);
    AudioSessionController(const AudioSessionController&) = delete;
    AudioSessionController& operator=(const AudioSessionController&) = delete;

    void startController(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                         SessionGeneration generation);
    void startControlled(const std::string& peerIPAddress, const std::string& localIPAddress, uint16_t port,
                         SessionGeneration generation);
    void stop(bool publish);
    bool needsRestart(SessionGeneration generation) const;

    // The remote-audio switch (on at start). Off stops playback and drops the
    // peer's PCM; on plays again from the last accepted format.
    void setPlaybackEnabled(bool enabled);
    bool isPlaybackEnabled() const { return playbackEnabled_; }

    // Main-thread handlers of the services' reports.
    void handleReceiverEvent(const AudioReceiverEvent& event, SessionGeneration generation);
    void handleReceivedPacket(const ReceivedAudioPacket& packet);
    void handleSenderEvent(const AudioSenderEvent& event, SessionGeneration generation);
    void handleCaptureEvent(const ScreenAudioCaptureEvent& event, SessionGeneration generation);

    std::optional<SessionGeneration> activeGeneration() const { return activeGeneration_; }
    SessionRole role() const { return role_; }
    std::optional<KavroAudioFormat> activeReceiveFormat() const { return activeReceiveFormat_; }

  private:
    AudioSessionController(std::weak_ptr<RuntimeStore> runtimeStore, Services services);

    void publish(AudioState state, ChannelState channel);
    bool isCurrent(SessionGeneration generation, SessionRole role) const;
    void configurePlayback();

    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<AudioReceiverService> receiver_;
    std::shared_ptr<AudioPlaybackEngine> playback_;
    std::shared_ptr<ScreenAudioCaptureService> capture_;
    std::shared_ptr<AudioSenderService> sender_;
    std::shared_ptr<AudioSessionForwarder> forwarder_;
    std::optional<SessionGeneration> activeGeneration_;
    SessionRole role_ = SessionRole::none;
    bool firstReceivePacket_ = false;
    bool firstSendPacket_ = false;
    // The capture reported an error and has not recorded since (it tries again by itself).
    bool captureFailed_ = false;
    std::optional<KavroAudioFormat> activeReceiveFormat_;
    bool playbackEnabled_ = true;
};

}  // namespace kavro
