#include "usb_service/root/LinkRouteRepair.h"

#include "base/Socket.h"
#include "base/Text.h"
#include "discovery/NetworkRecoveryRecord.h"
#include "startup/StartupConfiguration.h"
#include "startup/StartupFolder.h"

namespace kavro {

namespace {

std::string orDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

std::string orDash(const std::optional<std::string>& text) {
    return text && !text->empty() ? *text : "-";
}

// A tool's output inside one log line.
std::string outputText(const std::string& output) {
    std::string line = output;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return orDash(line);
}

}  // namespace

WantedLinkAddress wantedLinkAddress(const ConsoleUserLookup& lookup) {
    const WantedLinkAddress fallback{defaultLinkAddress, defaultLinkMask};
    const auto configuration = loadStartupUserConfigurations(lookup);
    if (!configuration) return fallback;
    // The user's folder, walked without following links: root reads it.
    auto folder = StartupFolder::open(*configuration, false);
    if (!folder) return fallback;
    auto text = folder->read(networkRecoveryRecordFileName);
    if (!text) return fallback;
    auto record = decodeKavroNetworkRecoveryRecord(*text);
    if (!record || !isLinkAddress(record->ipAddress) || !platform::prefixLengthForNetmask(record->subnetMask))
        return fallback;
    return WantedLinkAddress{record->ipAddress, record->subnetMask};
}

LinkRouteRepair::LinkRouteRepair(std::shared_ptr<platform::LinkRoutes> links,
                                 std::function<WantedLinkAddress()> wanted, RootLogFunction log)
    : links_(std::move(links)), wanted_(std::move(wanted)), log_(std::move(log)) {}

RouteRepairResult LinkRouteRepair::repair(const std::vector<std::string>& bsdNames,
                                          const std::string& reason) {
    if (bsdNames.empty()) return {false, "no BSD interface to repair"};
    const WantedLinkAddress wanted = wanted_();
    for (const auto& name : bsdNames) {
        auto addresses = links_->addresses(name);
        if (!addresses) continue;
        std::string address = wanted.address;
        std::string mask = wanted.mask;
        bool found = false;
        for (const auto& candidate : *addresses) {
            if (hasLinkPrefix(candidate.address)) {
                address = candidate.address;
                mask = candidate.mask.empty() ? wanted.mask : candidate.mask;
                found = true;
                break;
            }
        }
        const auto before = links_->routeInterface(linkProbeAddress);
        const std::string common = "name=" + name + " ip=" + address + " mask=" + mask;
        if (before == name && found) {
            std::string message = "kavro route verified " + common + " route_if=" + *before +
                                  " reason=" + reason + " action=already-correct";
            log_("INFO", "USB][NETWORK", message);
            return {true, message};
        }

        const platform::LinkToolResult assigned = links_->setAddress(name, address, mask);
        auto after = links_->routeInterface(linkProbeAddress);
        if (assigned.status == 0 && after == name) {
            std::string message = "kavro route repaired " + common + " route_if_before=" + orDash(before) +
                                  " route_if_after=" + *after + " reason=" + reason +
                                  " action=" + (found ? "address-verified" : "address-created-ipv4");
            log_("INFO", "USB][NETWORK", message);
            return {true, message};
        }

        const platform::LinkToolResult added = links_->addNetworkRoute(linkNetwork, linkNetworkMask, name);
        after = links_->routeInterface(linkProbeAddress);
        platform::LinkToolResult changed{0, ""};
        bool changeRan = false;
        if (after != name) {
            changed = links_->changeNetworkRoute(linkNetwork, linkNetworkMask, name);
            changeRan = true;
            after = links_->routeInterface(linkProbeAddress);
        }
        std::string message = "kavro route explicit repair " + common + " route_if_before=" + orDash(before) +
                              " route_if_after=" + orDash(after) +
                              " address_status=" + std::to_string(assigned.status) +
                              " add_status=" + std::to_string(added.status) +
                              " change_status=" + std::to_string(changed.status) + " reason=" + reason +
                              " address=" + outputText(assigned.output) + " add=" + outputText(added.output) +
                              " change=" + (changeRan ? outputText(changed.output) : "-");
        if (after == name) {
            log_("INFO", "USB][NETWORK", message);
            return {true, message};
        }
        log_("WARN", "USB][NETWORK", message);
    }
    return {false, "unable to configure active 10.* IPv4 on " + join(bsdNames, ",")};
}

}  // namespace kavro
