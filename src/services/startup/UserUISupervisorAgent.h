// The per-user job that keeps the desktop application running: the
// supervisor agent in the user's own service folder, started with the user's
// service manager (only into a graphical session, by the supervisor's own
// check), kept running while the start-up marker exists and restarted no
// sooner than 3 s after it ended. This is where its definition is written,
// loaded and checked, its state read and the whole removed; every call to the
// service manager has a time limit. Blocking; called under the start-up
// service manager's lock, in the desktop application as the user.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ServiceJobControl.h"
#include "platform/ServiceManager.h"
#include "services/startup/StartupAgent.h"

namespace kavro {

struct UserUISupervisorAgentDependencies {
    std::shared_ptr<platform::ServiceManager> serviceManager;
    std::shared_ptr<platform::ServiceJobControl> jobControl;
    // The running installation, for a record without one.
    std::function<std::string()> ownBundlePath;
};

class UserUISupervisorAgent final : public StartupAgent {
  public:
    static constexpr double queryTimeoutSeconds = 1.5;
    static constexpr double changeTimeoutSeconds = 5.0;

    explicit UserUISupervisorAgent(UserUISupervisorAgentDependencies dependencies);

    std::string definitionPath(const StartupUserConfiguration& configuration) const;
    std::string executablePath(const StartupUserConfiguration& configuration) const;
    bool isInstalledDefinitionValid(const StartupUserConfiguration& configuration) const;

    platform::ServiceRegistrationStatus status(const OptionalStartupConfiguration& configuration) override;
    std::optional<std::string> install(const StartupUserConfiguration& configuration) override;
    std::optional<std::string> remove(const OptionalStartupConfiguration& configuration) override;
    std::string diagnosticSummary(const OptionalStartupConfiguration& configuration) override;

  private:
    platform::ServiceDomain domain(const StartupUserConfiguration& configuration) const;

    UserUISupervisorAgentDependencies dependencies_;
};

// A failed call of the service manager's tool: "systemctl <arguments> failed
// status=<n> output=<text>"; a call past its time limit has the status 124
// and the output "<text> | timeout" or "timeout after <limit>s"; none when
// it succeeded.
std::optional<std::string> serviceControlFailure(const platform::ServiceControlResult& result,
                                                 double timeoutSeconds);

}  // namespace kavro
