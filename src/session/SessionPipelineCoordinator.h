// Starts and stops the media channels of one session in a fixed order, with
// the addresses, ports, role and generation the session controller gives it,
// and leaves out what the process's controlled profile does not offer. It
// walks one list of SessionChannels, each with its kind and the side it
// serves, in the order they start; stopping goes by kind in an order of its
// own. Holds no session state; every operation ends with one
// "SESSION][PIPELINE" line. Built once by the composition root and held by
// the session controller. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/EnumTraits.h"
#include "session/SessionChannel.h"

namespace kavro {

enum class ControlledPipelineProfile { full, loginWindowMinimal };

template <>
struct EnumTraits<ControlledPipelineProfile> {
    static constexpr auto rawValues =
        enumTable<ControlledPipelineProfile, std::string_view>({"full", "loginWindowMinimal"});
};

struct ControlledRestartNeeds {
    bool video = false;
    bool input = false;
    bool audio = false;
    bool clipboard = false;

    bool operator==(const ControlledRestartNeeds&) const = default;
};

enum class ChannelSide { controller, controlled, both };

struct PipelineChannel {
    ChannelKind kind = ChannelKind::video;
    ChannelSide side = ChannelSide::both;
    std::shared_ptr<SessionChannel> channel;
};

class SessionPipelineCoordinator {
  public:
    // `channels` in the order they start: within a kind, the controller side first.
    SessionPipelineCoordinator(std::vector<PipelineChannel> channels,
                               ControlledPipelineProfile controlledProfile);

    // Every channel, whatever the role and profile, each resetting its runtime state.
    void stopAll(const std::string& reason);
    void startControllerChannels(const std::string& peerIPAddress, const std::string& localIPAddress,
                                 const ChannelPorts& ports, SessionGeneration generation);
    // The controlled video sends with the request it was last given.
    void startControlledChannels(const std::string& peerIPAddress, const std::string& localIPAddress,
                                 const ChannelPorts& ports, SessionGeneration generation);
    // Only the controlled video channel, always on the fixed video port.
    void restartControlledVideo(const std::string& peerIPAddress, const std::string& localIPAddress,
                                SessionGeneration generation, const std::string& reason);
    // No side effect. Channels this process does not run never need a restart.
    ControlledRestartNeeds controlledRestartNeeds(SessionGeneration generation) const;

    ControlledPipelineProfile controlledProfile() const { return controlledProfile_; }

  private:
    bool offersControlled(ChannelKind kind) const;

    std::vector<PipelineChannel> channels_;
    ControlledPipelineProfile controlledProfile_;
};

}  // namespace kavro
