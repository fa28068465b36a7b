// The key codes that code names on its own, in the key table's vocabulary
// (the codes input events carry, whatever the window system calls the key):
// Escape ends a capture, Caps Lock toggles rather than holds, and the keypad's
// Clear key stands for the peer's Num Lock.
#pragma once

#include <cstdint>

namespace kavro::key_codes {

inline constexpr uint16_t escape = 53;
inline constexpr uint16_t capsLock = 57;
inline constexpr uint16_t keypadClear = 71;

}  // namespace kavro::key_codes
