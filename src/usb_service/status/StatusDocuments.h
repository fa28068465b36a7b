// The JSON forms of the background services' status documents: one compact
// object per document, keys equal to the field names in declaration order,
// times as seconds since 1970, absent optionals left out. Decoding is strict
// (every required key with its JSON kind, whole numbers within range in
// integer fields, unknown keys ignored); a received USB document that fails
// stands for the offline status. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/ServiceStatus.h"

namespace kavro {

// None when a floating-point field holds a value JSON cannot carry (NaN, infinity).
std::optional<std::string> encodeStatusDocument(const KAVROUSBServerStatus& status);
std::optional<std::string> encodeStatusDocument(const KAVROSessionServerStatus& status);
std::optional<std::string> encodeStatusDocument(const KAVROSessionServerPeer& peer);

std::optional<KAVROUSBServerStatus> decodeKAVROUSBServerStatus(std::string_view data);
std::optional<KAVROSessionServerStatus> decodeKAVROSessionServerStatus(std::string_view data);
std::optional<KAVROSessionServerPeer> decodeKAVROSessionServerPeer(std::string_view data);

// The received document, or a copy of the offline status when it cannot be decoded.
KAVROUSBServerStatus decodeUSBServerStatus(std::string_view data);

}  // namespace kavro
