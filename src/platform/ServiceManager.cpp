#include "platform/ServiceManager.h"

#include "base/FileSystem.h"

namespace kavro::platform {

std::string_view serviceRegistrationStatusText(ServiceRegistrationStatus status) {
    switch (status) {
        case ServiceRegistrationStatus::notRegistered:
            return "not-registered";
        case ServiceRegistrationStatus::enabled:
            return "enabled";
        case ServiceRegistrationStatus::requiresApproval:
            return "requires-approval";
        case ServiceRegistrationStatus::notFound:
            return "not-found";
    }
    return "unknown";
}

std::string_view administratorFailureText(AdministratorFailure failure) {
    switch (failure) {
        case AdministratorFailure::none:
            return "none";
        case AdministratorFailure::notAsked:
            return "not-asked";
        case AdministratorFailure::toolMissing:
            return "tool-missing";
        case AdministratorFailure::noAgent:
            return "no-agent";
        case AdministratorFailure::dismissed:
            return "dismissed";
        case AdministratorFailure::refused:
            return "refused";
        case AdministratorFailure::timedOut:
            return "timed-out";
    }
    return "none";
}

std::optional<ServiceDefinition> ServiceManager::readDefinition(const std::string& path) {
    const auto text = readFile(path, 1u << 20);
    if (!text) return std::nullopt;
    return parseDefinition(*text);
}

}  // namespace kavro::platform
