// The keyboard vocabulary of the input channel: the key table that maps every
// key code of this system's own vocabulary (the key codes of the controller's
// keyboard layout, 0 to 126) to the key as the peer sees it — Windows
// virtual-key code, set 1 scan code, extended flag and modifier role — and the
// modifier and lock state in the peer's terms. Pure constants and values,
// callable from any thread; both sides of the channel use the same table, and
// a key without an entry is never sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/EnumTraits.h"
#include "model/InputPacket.h"
#include "model/KeyboardModifierFlags.h"

namespace kavro {

enum class RemoteModifierRole { control, alt, shift, win, capsLock, numLock };

template <>
struct EnumTraits<RemoteModifierRole> {
    static constexpr std::array<std::string_view, 6> rawValues = {"control", "alt",      "shift",
                                                                  "win",     "capsLock", "numLock"};
};

struct WindowsKeyDescriptor {
    uint16_t macKeyCode = 0;  // equals the entry's index in the key table
    uint16_t virtualKey = 0;
    uint16_t scanCode = 0;  // 0 for keys that have none
    bool extended = false;
    std::optional<RemoteModifierRole> modifierRole;

    bool operator==(const WindowsKeyDescriptor&) const = default;
};

struct RemoteModifierState {
    bool controlDown = false;
    bool altDown = false;
    bool shiftDown = false;
    bool winDown = false;
    bool capsLockOn = false;
    bool numLockOn = false;

    // NumLock is never read from the flags: the caller keeps its own.
    static RemoteModifierState fromModifierFlags(uint64_t flags, bool numLockOn);
    // The payload of a key-state sync.
    InputKeyboardStateFlags keyStateFlags() const;

    bool operator==(const RemoteModifierState&) const = default;
};

inline constexpr size_t keyTableSize = 127;

// None for codes of 127 and above and for the table's 19 empty entries.
std::optional<WindowsKeyDescriptor> windowsKeyDescriptor(uint16_t macKeyCode);

}  // namespace kavro
