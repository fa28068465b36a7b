#include "services/StartupServiceManager.h"

#include "base/Paths.h"
#include "platform/UserDefaults.h"
#include "runtime/Logger.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

namespace {

constexpr const char* unavailable = "unavailable";

void logUnavailable(const std::string& action) {
    logMessage("WARN", "STARTUP][SERVICES", "start-up jobs unavailable in this build action=" + action);
}

}  // namespace

StartupStatus UnavailableStartupServiceManager::startupStatus() {
    std::lock_guard lock(operationLock());
    return {false, false, unavailable, unavailable, unavailable, unavailable, unavailable};
}

StartupStatus UnavailableStartupServiceManager::applyDefaultStartupPolicy() {
    return startupStatus();
}

void UnavailableStartupServiceManager::enableStartupServices() {
    logUnavailable("enable");
}

void UnavailableStartupServiceManager::disableStartupServices() {
    logUnavailable("disable");
}

std::optional<std::string> UnavailableStartupServiceManager::applicationsLocationError() {
    return std::nullopt;
}

std::string UnavailableStartupServiceManager::fileVaultStatusOutput() {
    return "-";
}

DiskEncryptionState UnavailableStartupServiceManager::fileVaultState() {
    return DiskEncryptionState::unknown;
}

bool UnavailableStartupServiceManager::launchAtLoginPreference() {
    std::lock_guard lock(operationLock());
    if (auto stored = platform::UserDefaults::standard().value(explicitStartupPreferenceKey)) {
        if (stored->is_boolean()) return stored->get<bool>();
    }
    const auto record = readStartupConfiguration(Paths::homeDirectory());
    return record && record->enabled;
}

void UnavailableStartupServiceManager::recordExplicitPreference(bool enabled) {
    std::lock_guard lock(operationLock());
    platform::UserDefaults::standard().setValue(explicitStartupPreferenceKey, Json(enabled));
}

void UnavailableStartupServiceManager::pauseRegisteredJobsForDevelopment() {
    logUnavailable("development-pause");
}

void UnavailableStartupServiceManager::resumeRegisteredJobsAfterDevelopmentPause() {
    logUnavailable("development-resume");
}

void UnavailableStartupServiceManager::registerUSBServer() {
    logUnavailable("register-usb-server");
}

void UnavailableStartupServiceManager::unregisterSessionServerAgent() {}

}  // namespace kavro
