// What a background role drives of its composition root: start and stop it,
// end the hosted session, read its runtime snapshot. The session server and
// the login-window roles each host one; main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model/RuntimeSnapshot.h"
#include "session/AppEnvironment.h"

namespace kavro {

class HostedPipeline {
  public:
    virtual ~HostedPipeline() = default;
    virtual void start(bool launchAtLogin) = 0;
    virtual void stop() = 0;
    virtual void disconnect(const std::string& reason) = 0;
    virtual RuntimeSnapshot snapshot() const = 0;
};

// The composition root in the mode, built now and started by the caller.
std::shared_ptr<HostedPipeline> makeHostedPipeline(AppEnvironmentMode mode,
                                                   const std::optional<std::string>& peerIDSuffix,
                                                   const platform::PlatformServices& platform);

}  // namespace kavro
