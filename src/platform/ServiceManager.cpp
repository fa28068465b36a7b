#include "platform/ServiceManager.h"

#include "base/FileSystem.h"

namespace kavro::platform {

std::optional<ServiceDefinition> ServiceManager::readDefinition(const std::string& path) {
    const auto text = readFile(path, 1u << 20);
    if (!text) return std::nullopt;
    return parseDefinition(*text);
}

}  // namespace kavro::platform
