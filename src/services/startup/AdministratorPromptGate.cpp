#include "services/startup/AdministratorPromptGate.h"

#include "runtime/Logger.h"

namespace kavro {

namespace {

using platform::AdministratorFailure;

constexpr const char* refusedAnswer = "refused";
constexpr const char* answeredAnswer = "answered";

// The prompt was shown and not approved: the person's answer.
bool isUnapprovedAnswer(AdministratorFailure failure) {
    return failure == AdministratorFailure::dismissed || failure == AdministratorFailure::refused ||
           failure == AdministratorFailure::timedOut;
}

}  // namespace

AdministratorPromptGate::AdministratorPromptGate(std::shared_ptr<platform::ServiceManager> manager,
                                                 std::shared_ptr<StartupJobQueue> jobs,
                                                 std::function<platform::UserDefaults()> userDefaults)
    : manager_(std::move(manager)), jobs_(std::move(jobs)), userDefaults_(std::move(userDefaults)) {
    if (!userDefaults_) userDefaults_ = [] { return platform::UserDefaults::standard(); };
}

bool AdministratorPromptGate::isWaitingForApproval() const {
    return userDefaults_().string(administratorPromptDefaultsKey) ==
           std::optional<std::string>(refusedAnswer);
}

bool AdministratorPromptGate::mayAsk() const {
    switch (jobs_->currentPrompt()) {
        case AdministratorPrompt::never:
            return false;
        case AdministratorPrompt::personAsked:
            return true;
        case AdministratorPrompt::firstStart: {
            const platform::UserDefaults defaults = userDefaults_();
            if (defaults.value(administratorPromptDefaultsKey) ||
                defaults.value(explicitStartupPreferenceKey))
                return false;
            jobs_->takeFirstStartAsk();
            return true;
        }
    }
    return false;
}

platform::ServiceOperationResult AdministratorPromptGate::change(
    const std::string& what, const std::function<platform::ServiceOperationResult()>& run) {
    if (!mayAsk()) {
        platform::ServiceOperationResult result{
            false, "waiting for an administrator's approval (asked only when the person asks)",
            AdministratorFailure::notAsked};
        jobs_->noteAdministratorStep(result);
        return result;
    }
    auto result = run();
    platform::UserDefaults defaults = userDefaults_();
    if (isUnapprovedAnswer(result.administrator)) {
        defaults.setString(administratorPromptDefaultsKey, refusedAnswer);
        logMessage("WARN", "STARTUP][ADMIN",
                   "administrator prompt not approved change=" + what +
                       " answer=" + std::string(administratorFailureText(result.administrator)) +
                       " action=wait-for-user-request");
    } else if (result.administrator == AdministratorFailure::none) {
        // Whatever the command did, the prompt was approved.
        defaults.setString(administratorPromptDefaultsKey, answeredAnswer);
    }
    jobs_->noteAdministratorStep(result);
    return result;
}

platform::ServiceRegistrationStatus AdministratorPromptGate::status(const platform::ServiceJob& job) {
    return manager_->status(job);
}

platform::ServiceOperationResult AdministratorPromptGate::registerService(const platform::ServiceJob& job) {
    if (!manager_->needsAdministrator(job)) return manager_->registerService(job);
    return change("install " + job.label, [&] { return manager_->registerService(job); });
}

platform::ServiceOperationResult AdministratorPromptGate::unregisterService(const platform::ServiceJob& job) {
    if (!manager_->needsAdministrator(job)) return manager_->unregisterService(job);
    return change("remove " + job.label, [&] { return manager_->unregisterService(job); });
}

platform::ServiceOperationResult AdministratorPromptGate::setKeepAliveMarker(bool enabled) {
    platform::ServiceJob machine;
    machine.scope = platform::ServiceJobScope::system;
    if (!manager_->needsAdministrator(machine)) return manager_->setKeepAliveMarker(enabled);
    return change(std::string("keepalive ") + (enabled ? "on" : "off"),
                  [&] { return manager_->setKeepAliveMarker(enabled); });
}

bool AdministratorPromptGate::needsAdministrator(const platform::ServiceJob& job) {
    return manager_->needsAdministrator(job);
}

std::string AdministratorPromptGate::definitionPath(const platform::ServiceJob& job) {
    return manager_->definitionPath(job);
}

std::optional<std::string> AdministratorPromptGate::installedDefinitionPath(const platform::ServiceJob& job) {
    return manager_->installedDefinitionPath(job);
}

std::optional<std::string> AdministratorPromptGate::packageInstalledDefinition(
    const platform::ServiceJob& job) {
    return manager_->packageInstalledDefinition(job);
}

std::vector<platform::ServiceDefinitionFile> AdministratorPromptGate::definitionFiles(
    const platform::ServiceJob& job, const std::string& executable) {
    return manager_->definitionFiles(job, executable);
}

std::optional<platform::ServiceDefinition> AdministratorPromptGate::parseDefinition(const std::string& text) {
    return manager_->parseDefinition(text);
}

}  // namespace kavro
