#include "platform/linux/system/IPCommandLinkRoutes.h"

#include <cstring>

#include "base/FileSystem.h"
#include "base/Json.h"
#include "base/ProcessRunner.h"
#include "base/Socket.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

constexpr double toolTimeoutSeconds = 10.0;

std::string defaultIPPath() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (pathExists(candidate)) return candidate;
    }
    return "/usr/sbin/ip";
}

std::string joinedOutput(const ProcessResult& result) {
    std::string out = trimmed(result.standardOutput);
    std::string err = trimmed(result.standardError);
    if (out.empty()) return sanitizedUTF8(err);
    if (err.empty()) return sanitizedUTF8(out);
    return sanitizedUTF8(out + "\n" + err);
}

LinkToolResult refused(const std::string& why) {
    return LinkToolResult{-1, why};
}

// "a/b" from a dotted address and mask, when both are valid.
std::optional<std::string> prefixText(const std::string& address, const std::string& mask) {
    if (!parseIPv4(address)) return std::nullopt;
    auto length = prefixLengthForNetmask(mask);
    if (!length) return std::nullopt;
    return address + "/" + std::to_string(*length);
}

}  // namespace

IPCommandLinkRoutes::IPCommandLinkRoutes(std::string ipPath)
    : ipPath_(ipPath.empty() ? defaultIPPath() : std::move(ipPath)) {}

LinkToolResult IPCommandLinkRoutes::run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ipPath_);
    ProcessOptions options;
    options.timeoutSeconds = toolTimeoutSeconds;
    options.maxOutputBytes = 256 * 1024;
    const ProcessResult result = runProcess(arguments, options);
    if (!result.launched) return refused(std::strerror(result.spawnError));
    if (result.timedOut) return LinkToolResult{-1, "timed out " + joinedOutput(result)};
    return LinkToolResult{result.exitStatus, joinedOutput(result)};
}

std::optional<std::vector<LinkIPv4Address>> IPCommandLinkRoutes::addresses(const std::string& interface) {
    if (!isUsableInterfaceName(interface)) return std::nullopt;
    const LinkToolResult result = run({"-j", "-4", "address", "show", "dev", interface});
    if (result.status != 0) return std::nullopt;
    auto json = parseJSON(result.output);
    if (!json || !json->is_array()) return std::nullopt;
    std::vector<LinkIPv4Address> found;
    for (const auto& link : *json) {
        if (!link.is_object() || !link.contains("addr_info") || !link["addr_info"].is_array()) continue;
        for (const auto& info : link["addr_info"]) {
            if (!info.is_object()) continue;
            const auto local = info.find("local");
            const auto length = info.find("prefixlen");
            if (local == info.end() || !local->is_string() || length == info.end() ||
                !length->is_number_integer()) {
                continue;
            }
            const std::string address = local->get<std::string>();
            if (!parseIPv4(address)) continue;
            found.push_back({address, netmaskForPrefixLength(length->get<int>())});
        }
    }
    return found;
}

std::optional<std::string> IPCommandLinkRoutes::routeInterface(const std::string& destination) {
    if (!parseIPv4(destination)) return std::nullopt;
    const LinkToolResult result = run({"-j", "-4", "route", "get", destination});
    if (result.status != 0) return std::nullopt;
    auto json = parseJSON(result.output);
    if (!json || !json->is_array() || json->empty()) return std::nullopt;
    const auto& route = json->front();
    if (!route.is_object() || !route.contains("dev") || !route["dev"].is_string()) return std::nullopt;
    std::string name = trimmed(route["dev"].get<std::string>());
    if (name.empty()) return std::nullopt;
    return name;
}

LinkToolResult IPCommandLinkRoutes::setAddress(const std::string& interface, const std::string& address,
                                               const std::string& mask) {
    if (!isUsableInterfaceName(interface)) return refused("unusable interface name");
    auto prefix = prefixText(address, mask);
    if (!prefix) return refused("invalid address " + address + " netmask " + mask);
    LinkToolResult assigned = run({"address", "replace", *prefix, "dev", interface});
    if (assigned.status != 0) return assigned;
    LinkToolResult up = run({"link", "set", "dev", interface, "up"});
    if (up.status != 0) return up;
    return LinkToolResult{0, trimmed(assigned.output + " " + up.output)};
}

LinkToolResult IPCommandLinkRoutes::networkRoute(const char* verb, const std::string& network,
                                                 const std::string& mask, const std::string& interface) {
    if (!isUsableInterfaceName(interface)) return refused("unusable interface name");
    auto prefix = prefixText(network, mask);
    if (!prefix) return refused("invalid network " + network + " netmask " + mask);
    return run({"route", verb, *prefix, "dev", interface});
}

LinkToolResult IPCommandLinkRoutes::addNetworkRoute(const std::string& network, const std::string& mask,
                                                    const std::string& interface) {
    return networkRoute("add", network, mask, interface);
}

LinkToolResult IPCommandLinkRoutes::changeNetworkRoute(const std::string& network, const std::string& mask,
                                                       const std::string& interface) {
    return networkRoute("replace", network, mask, interface);
}

LinkToolResult IPCommandLinkRoutes::cycleLink(const std::string& interface) {
    if (!isUsableInterfaceName(interface)) return refused("unusable interface name");
    LinkToolResult down = run({"link", "set", "dev", interface, "down"});
    if (down.status != 0) return down;
    return run({"link", "set", "dev", interface, "up"});
}

}  // namespace kavro::platform
