// The modifier-flags word of the controller's key and pointer events: the bits
// that the key table's modifier conversion reads. Platform adapters translate
// their native modifier state into these bits.
#pragma once

#include <cstdint>

namespace kavro::modifierFlags {

inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;    // Alt
inline constexpr uint64_t command = 0x100000;  // Super (the Windows key)

}  // namespace kavro::modifierFlags
