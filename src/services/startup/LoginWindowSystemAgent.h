// The machine-wide job that runs the login-window helper: a system service
// that waits for the display manager's login screen and serves the link
// there, kept running while the start-up marker exists and restarted no
// sooner than 5 s after it ended. Its definition can only be written by an
// administrator: installing and removing go through the service manager,
// which asks for one (pkexec and kavro's own privileged sub-command, never a
// shell line). A definition that a package installed and marked as its own
// is left in place. Blocking; called under the start-up service manager's
// lock, in the desktop application as the user.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ProcessTable.h"
#include "platform/ServiceManager.h"
#include "services/startup/StartupAgent.h"

namespace kavro {

struct LoginWindowSystemAgentDependencies {
    std::shared_ptr<platform::ServiceManager> serviceManager;
    // Stops running helpers when a package's definition stays in place.
    std::shared_ptr<const platform::ProcessTable> processes;
    // Whether an installation lies where jobs of the machine may run it from.
    std::function<bool(const std::string& path)> isInstallationFolder;
};

class LoginWindowSystemAgent final : public StartupAgent {
  public:
    explicit LoginWindowSystemAgent(LoginWindowSystemAgentDependencies dependencies);

    // The installed definition (a package's, when there is one).
    std::string definitionPath() const;
    // The executable of the configured installation; none without one.
    static std::optional<std::string> expectedExecutablePath(
        const OptionalStartupConfiguration& configuration);
    // Whether the definition at that path runs the helper of that executable as the job must.
    bool isInstalledDefinitionValid(const std::string& path, const std::string& expectedExecutable) const;
    bool isInstallerManaged(const std::string& path) const;

    platform::ServiceRegistrationStatus status(const OptionalStartupConfiguration& configuration) override;
    std::optional<std::string> install(const StartupUserConfiguration& configuration) override;
    std::optional<std::string> remove(const OptionalStartupConfiguration& configuration) override;
    std::string diagnosticSummary(const OptionalStartupConfiguration& configuration) override;

  private:
    void stopRunningHelpers() const;

    LoginWindowSystemAgentDependencies dependencies_;
};

}  // namespace kavro
