// The choice of the link interface among the local IPv4 candidates: only an
// up, running, non-loopback, non-point-to-point Ethernet-like interface in
// 10.* is eligible; USB/RNDIS Ethernet ranks first. Pure functions, except
// interfaceCandidates(), which enumerates and logs a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/NetworkInterface.h"
#include "platform/NetworkInterfaceProvider.h"

namespace kavro {

bool isEligibleDiscoveryCandidate(const NetworkInterfaceCandidate& candidate);
// The eligible candidates in their input order.
std::vector<NetworkInterfaceCandidate> eligibleDiscoveryCandidates(
    const std::vector<NetworkInterfaceCandidate>& candidates);
// 500 (Ethernet with a link word), 300 (Ethernet), 200 (other with a link word), 100 (other), else 0.
uint32_t discoveryCandidateScore(const NetworkInterfaceCandidate& candidate);
// Strict goes-before: higher score, then lower index, then name by localized standard compare.
bool discoveryCandidateGoesBefore(const NetworkInterfaceCandidate& a, const NetworkInterfaceCandidate& b);
// The first eligible candidate by that order (stable, so the first listed wins a full tie).
std::optional<NetworkInterfaceCandidate> preferredDiscoveryCandidate(
    const std::vector<NetworkInterfaceCandidate>& candidates);

// The provider's candidates; a failed enumeration is logged and yields none,
// except a shortage of descriptors, which yields the provider's last listing:
// it says nothing about the interfaces.
std::vector<NetworkInterfaceCandidate> interfaceCandidates(
    const platform::NetworkInterfaceProvider& provider);

}  // namespace kavro
