#include "discovery/LinkInterfaceChoice.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>

#include "base/Socket.h"
#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr std::array<std::string_view, 12> excludedNamePrefixes = {
    "utun", "awdl", "llw", "bridge", "vmnet", "vboxnet", "gif", "stf", "ppp", "ipsec", "lo", "anpi"};
constexpr std::array<std::string_view, 3> linkWords = {"usb", "rndis", "remote ndis"};

bool hasLinkWord(const NetworkInterfaceCandidate& candidate) {
    const std::string display = toLowerASCII(candidate.displayName);
    return std::any_of(linkWords.begin(), linkWords.end(),
                       [&](auto word) { return contains(display, word); });
}

}  // namespace

bool isEligibleDiscoveryCandidate(const NetworkInterfaceCandidate& candidate) {
    if (!candidate.isUp || !candidate.isRunning || candidate.isLoopback || candidate.isPointToPoint)
        return false;
    if (!hasLinkPrefix(candidate.ipAddress)) return false;
    if (candidate.interfaceIndex == 0) return false;
    if (candidate.kind == NetworkInterfaceKind::wifi || candidate.kind == NetworkInterfaceKind::vpn ||
        candidate.kind == NetworkInterfaceKind::virtual_) {
        return false;
    }
    const std::string name = toLowerASCII(candidate.name);
    return std::none_of(excludedNamePrefixes.begin(), excludedNamePrefixes.end(),
                        [&](auto prefix) { return startsWith(name, prefix); });
}

std::vector<NetworkInterfaceCandidate> eligibleDiscoveryCandidates(
    const std::vector<NetworkInterfaceCandidate>& candidates) {
    std::vector<NetworkInterfaceCandidate> eligible;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(eligible),
                 isEligibleDiscoveryCandidate);
    return eligible;
}

uint32_t discoveryCandidateScore(const NetworkInterfaceCandidate& candidate) {
    switch (candidate.kind) {
        case NetworkInterfaceKind::ethernet:
            return hasLinkWord(candidate) ? 500 : 300;
        case NetworkInterfaceKind::other:
            return hasLinkWord(candidate) ? 200 : 100;
        default:
            return 0;
    }
}

bool discoveryCandidateGoesBefore(const NetworkInterfaceCandidate& a, const NetworkInterfaceCandidate& b) {
    const uint32_t scoreA = discoveryCandidateScore(a);
    const uint32_t scoreB = discoveryCandidateScore(b);
    if (scoreA != scoreB) return scoreA > scoreB;
    if (a.interfaceIndex != b.interfaceIndex) return a.interfaceIndex < b.interfaceIndex;
    return localizedStandardCompare(a.name, b.name) < 0;
}

std::optional<NetworkInterfaceCandidate> preferredDiscoveryCandidate(
    const std::vector<NetworkInterfaceCandidate>& candidates) {
    auto eligible = eligibleDiscoveryCandidates(candidates);
    if (eligible.empty()) return std::nullopt;
    std::stable_sort(eligible.begin(), eligible.end(), discoveryCandidateGoesBefore);
    return eligible.front();
}

std::vector<NetworkInterfaceCandidate> interfaceCandidates(
    const platform::NetworkInterfaceProvider& provider) {
    // The last listing of each provider, for the failures that say nothing about the interfaces.
    static std::mutex mutex;
    static std::map<const platform::NetworkInterfaceProvider*, std::vector<NetworkInterfaceCandidate>>
        lastKnown;
    auto listing = provider.candidates();
    std::lock_guard lock(mutex);
    if (listing.enumerationErrno == EMFILE || listing.enumerationErrno == ENFILE) {
        logMessage("WARN", "DISCOVERY",
                   "getifaddrs failed errno=" + std::to_string(*listing.enumerationErrno) +
                       " action=keep-last-known");
        return lastKnown[&provider];
    }
    if (listing.enumerationErrno) {
        logMessage("ERROR", "DISCOVERY",
                   "getifaddrs failed errno=" + std::to_string(*listing.enumerationErrno));
    }
    lastKnown[&provider] = listing.candidates;
    return std::move(listing.candidates);
}

}  // namespace kavro
