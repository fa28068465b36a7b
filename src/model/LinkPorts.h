// The ports both sides of the link agree on. A peer connects to and listens
// on exactly these numbers, so every layer takes them from here.
#pragma once

#include <array>
#include <cstdint>

#include "model/PeerIdentity.h"

namespace kavro::ports {

inline constexpr uint16_t input = 5000;
inline constexpr uint16_t clipboard = 5002;
inline constexpr uint16_t control = 5003;
inline constexpr uint16_t video = 6000;
inline constexpr uint16_t audio = 7001;
inline constexpr uint16_t discoveryPrimary = 38999;
inline constexpr uint16_t discoveryLegacy = 58999;

inline constexpr std::array<uint16_t, 2> discoveryBroadcast = {discoveryPrimary, discoveryLegacy};
// The TCP service ports that change owner between the login-window helper and the desktop application.
inline constexpr std::array<uint16_t, 3> serviceHandoff = {input, clipboard, control};
// What this machine advertises in discovery.
inline constexpr DiscoveryAdvertisedPorts advertised = {video, input, audio, clipboard, control};

}  // namespace kavro::ports
