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
    static constexpr auto rawValues = enumTable<RemoteModifierRole, std::string_view>(
        {"control", "alt", "shift", "win", "capsLock", "numLock"});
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

// The way back, through the same table: the peer's key as a key code of this
// system's vocabulary. Where two entries name the same key, the higher key code
// wins (keypad Enter over Return for virtual key 0x0D). The scan code decides
// before the virtual key; the virtual key only serves keys whose scan code is 0
// or unknown. A non-extended keypad scan code follows the peer's Num Lock:
// digits while it is on, the navigation keys while it is off.
std::optional<uint16_t> macKeyCode(uint16_t scanCode, uint16_t virtualKey, bool extended, bool numLockOn);
// The parts of that lookup.
std::optional<uint16_t> macKeyCodeForScanCode(uint16_t scanCode, bool extended);
std::optional<uint16_t> macKeyCodeForVirtualKey(uint16_t virtualKey);
// None for a scan code that is no numeric-keypad key (extended codes, 0x4A and 0x4E included).
std::optional<uint16_t> numpadMacKeyCode(uint16_t scanCode, bool numLockOn);

}  // namespace kavro
