// The desktop application's service manager: the platform's, except that a
// change needing an administrator is made only from a start-up job that may
// show the administrator's prompt now (StartupJobQueue); anywhere else it is
// answered "not asked" without a prompt. Every prompt that ends unapproved is
// the person's answer: it is stored in the user's defaults
// ("kavro.startup.administratorPrompt" "refused"; "answered" once one was
// approved), and until a later prompt is approved a job of the machine that is
// not registered counts as waiting for approval (the start-up status says so).
// The first start's one ask holds
// only while no prompt was ever shown and no explicit start-up choice is
// stored. Any thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/ServiceManager.h"
#include "platform/UserDefaults.h"
#include "services/StartupJobQueue.h"

namespace kavro {

inline constexpr const char* administratorPromptDefaultsKey = "kavro.startup.administratorPrompt";

class AdministratorPromptGate final : public platform::ServiceManager {
  public:
    // No defaults: the user's standard defaults.
    AdministratorPromptGate(std::shared_ptr<platform::ServiceManager> manager,
                            std::shared_ptr<StartupJobQueue> jobs,
                            std::function<platform::UserDefaults()> userDefaults = nullptr);

    platform::ServiceRegistrationStatus status(const platform::ServiceJob& job) override;
    platform::ServiceOperationResult registerService(const platform::ServiceJob& job) override;
    platform::ServiceOperationResult unregisterService(const platform::ServiceJob& job) override;
    bool needsAdministrator(const platform::ServiceJob& job) override;
    std::string definitionPath(const platform::ServiceJob& job) override;
    std::optional<std::string> installedDefinitionPath(const platform::ServiceJob& job) override;
    std::optional<std::string> packageInstalledDefinition(const platform::ServiceJob& job) override;
    std::vector<platform::ServiceDefinitionFile> definitionFiles(const platform::ServiceJob& job,
                                                                 const std::string& executable) override;
    std::optional<platform::ServiceDefinition> parseDefinition(const std::string& text) override;
    // The marker is the machine's, as its jobs are: asked for in the same way.
    platform::ServiceOperationResult setKeepAliveMarker(bool enabled) override;

    // The person refused or dismissed the last prompt.
    bool isWaitingForApproval() const;

  private:
    bool mayAsk() const;
    // Runs a change of the machine that needs an administrator where one may be asked.
    platform::ServiceOperationResult change(const std::string& what,
                                            const std::function<platform::ServiceOperationResult()>& run);

    std::shared_ptr<platform::ServiceManager> manager_;
    std::shared_ptr<StartupJobQueue> jobs_;
    std::function<platform::UserDefaults()> userDefaults_;
};

}  // namespace kavro
