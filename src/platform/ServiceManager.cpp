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

std::optional<ServiceDefinition> ServiceManager::readDefinition(const std::string& path) {
    const auto text = readFile(path, 1u << 20);
    if (!text) return std::nullopt;
    return parseDefinition(*text);
}

}  // namespace kavro::platform
