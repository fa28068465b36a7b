// Starts and stops the media channels of one session in a fixed order, with
// the addresses, ports, role and generation the session controller gives it,
// and leaves out what the process's controlled profile does not offer. Holds
// no session state; every operation ends with one "SESSION][PIPELINE" line.
// Built once by the composition root and held by the session controller.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "model/EnumTraits.h"
#include "session/AudioChannel.h"
#include "session/InputChannels.h"
#include "session/VideoChannels.h"
#include "transfer/ClipboardChannel.h"

namespace kavro {

enum class ControlledPipelineProfile { full, loginWindowMinimal };

template <>
struct EnumTraits<ControlledPipelineProfile> {
    static constexpr std::array<std::string_view, 2> rawValues = {"full", "loginWindowMinimal"};
};

struct ControlledRestartNeeds {
    bool video = false;
    bool input = false;
    bool audio = false;
    bool clipboard = false;

    bool operator==(const ControlledRestartNeeds&) const = default;
};

class SessionPipelineCoordinator {
  public:
    SessionPipelineCoordinator(std::shared_ptr<ControllerVideoChannel> video,
                               std::shared_ptr<ControlledVideoChannel> controlledVideo,
                               std::shared_ptr<ControllerInputChannel> input,
                               std::shared_ptr<AudioChannel> audio,
                               std::shared_ptr<ClipboardChannel> clipboard,
                               ControlledPipelineProfile controlledProfile);

    // Every channel, whatever the role and profile, each resetting its runtime state.
    void stopAll(const std::string& reason);
    void startControllerChannels(const std::string& peerIPAddress, const std::string& localIPAddress,
                                 uint16_t videoPort, uint16_t inputPort, uint16_t audioPort,
                                 uint16_t clipboardPort, SessionGeneration generation);
    void startControlledChannels(const std::string& peerIPAddress, const std::string& localIPAddress,
                                 uint16_t videoPort, uint16_t inputPort, uint16_t audioPort,
                                 uint16_t clipboardPort, const ControllerVideoRequest& request,
                                 SessionGeneration generation);
    // Only the video channel, always on the fixed video port.
    void restartControlledVideo(const std::string& peerIPAddress, const std::string& localIPAddress,
                                const ControllerVideoRequest& request, SessionGeneration generation,
                                const std::string& reason);
    // No side effect. Channels this process does not run never need a restart.
    ControlledRestartNeeds controlledRestartNeeds(SessionGeneration generation) const;

    const std::shared_ptr<ControllerVideoChannel>& video() const { return video_; }
    const std::shared_ptr<ControlledVideoChannel>& controlledVideo() const { return controlledVideo_; }
    const std::shared_ptr<ControllerInputChannel>& input() const { return input_; }
    const std::shared_ptr<AudioChannel>& audio() const { return audio_; }
    const std::shared_ptr<ClipboardChannel>& clipboard() const { return clipboard_; }
    ControlledPipelineProfile controlledProfile() const { return controlledProfile_; }

  private:
    std::shared_ptr<ControllerVideoChannel> video_;
    std::shared_ptr<ControlledVideoChannel> controlledVideo_;
    std::shared_ptr<ControllerInputChannel> input_;
    std::shared_ptr<AudioChannel> audio_;
    std::shared_ptr<ClipboardChannel> clipboard_;
    ControlledPipelineProfile controlledProfile_;
};

}  // namespace kavro
