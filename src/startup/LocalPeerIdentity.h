// The identity this machine announces to its peer: a per-user id stable across
// restarts (stored once in the user defaults, or a suffix from the caller or
// the environment) and a readable name from the host names. Reads the
// environment, the host names and the user defaults; writes the defaults once.
#pragma once

#include <optional>
#include <string>

#include "model/PeerIdentity.h"
#include "platform/HostNames.h"

namespace kavro {

// At most 12 characters, upper-cased. A given suffix (even an empty one)
// replaces KAVRO_PEER_ID_SUFFIX; a non-empty suffix is cut and sanitised, else
// the stored KAVRO_LOCAL_PEER_UUID is used, created on first need.
std::string localPeerID(const std::optional<std::string>& suffix = std::nullopt);
// The first non-empty of local host name, computer name, host name (first
// label); "Mac" when all are empty. Never empty.
std::string localPeerName(const platform::HostNameSource& hostNames);

// Every ";", "=", line feed and carriage return replaced by "_": the separators of the text messages.
std::string sanitizedPeerText(const std::string& text);

// Built once per pipeline process: "ROVU-MAC-<name>-<id>", the sanitised name,
// the build version, four-tile support.
PeerIdentity makeLocalPeerIdentity(const platform::HostNameSource& hostNames,
                                   const std::optional<std::string>& suffix);

inline constexpr const char* localPeerUUIDDefaultsKey = "KAVRO_LOCAL_PEER_UUID";
inline constexpr const char* peerIDSuffixEnvironmentVariable = "KAVRO_PEER_ID_SUFFIX";

}  // namespace kavro
