// The two agents whose definitions the start-up service manager asks about
// but does not own: the per-user supervisor agent and the login-window system
// agent. Each reports its state on the service manager's scale, installs
// itself for a start-up record, removes itself and describes itself for log
// lines. Blocking; called under the manager's lock.
#pragma once

#include <optional>
#include <string>

#include "platform/ServiceManager.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

class StartupAgent {
  public:
    virtual ~StartupAgent() = default;
    // enabled: installed and valid for the record; notRegistered: absent; notFound: anything else.
    virtual platform::ServiceRegistrationStatus status(const OptionalStartupConfiguration& configuration) = 0;
    // The error's description when it failed.
    virtual std::optional<std::string> install(const StartupUserConfiguration& configuration) = 0;
    virtual std::optional<std::string> remove(const OptionalStartupConfiguration& configuration) = 0;
    virtual std::string diagnosticSummary(const OptionalStartupConfiguration& configuration) = 0;
};

}  // namespace kavro
