#include "input/WindowsKeyDescriptor.h"

namespace kavro {

namespace {

using Role = RemoteModifierRole;

struct Entry {
    bool present = false;
    uint16_t virtualKey = 0;
    uint16_t scanCode = 0;
    bool extended = false;
    std::optional<Role> role;
};

constexpr Entry key(uint16_t virtualKey, uint16_t scanCode, bool extended = false,
                    std::optional<Role> role = std::nullopt) {
    return {true, virtualKey, scanCode, extended, role};
}

constexpr std::array<Entry, keyTableSize> makeTable() {
    std::array<Entry, keyTableSize> t{};
    t[0] = key(0x41, 0x1E);                          // A
    t[1] = key(0x53, 0x1F);                          // S
    t[2] = key(0x44, 0x20);                          // D
    t[3] = key(0x46, 0x21);                          // F
    t[4] = key(0x48, 0x23);                          // H
    t[5] = key(0x47, 0x22);                          // G
    t[6] = key(0x5A, 0x2C);                          // Z
    t[7] = key(0x58, 0x2D);                          // X
    t[8] = key(0x43, 0x2E);                          // C
    t[9] = key(0x56, 0x2F);                          // V
    t[11] = key(0x42, 0x30);                         // B
    t[12] = key(0x51, 0x10);                         // Q
    t[13] = key(0x57, 0x11);                         // W
    t[14] = key(0x45, 0x12);                         // E
    t[15] = key(0x52, 0x13);                         // R
    t[16] = key(0x59, 0x15);                         // Y
    t[17] = key(0x54, 0x14);                         // T
    t[18] = key(0x31, 0x02);                         // 1
    t[19] = key(0x32, 0x03);                         // 2
    t[20] = key(0x33, 0x04);                         // 3
    t[21] = key(0x34, 0x05);                         // 4
    t[22] = key(0x36, 0x07);                         // 6
    t[23] = key(0x35, 0x06);                         // 5
    t[24] = key(0xBB, 0x0D);                         // Equal
    t[25] = key(0x39, 0x0A);                         // 9
    t[26] = key(0x37, 0x08);                         // 7
    t[27] = key(0xBD, 0x0C);                         // Minus
    t[28] = key(0x38, 0x09);                         // 8
    t[29] = key(0x30, 0x0B);                         // 0
    t[30] = key(0xDD, 0x1B);                         // Right bracket
    t[31] = key(0x4F, 0x18);                         // O
    t[32] = key(0x55, 0x16);                         // U
    t[33] = key(0xDB, 0x1A);                         // Left bracket
    t[34] = key(0x49, 0x17);                         // I
    t[35] = key(0x50, 0x19);                         // P
    t[36] = key(0x0D, 0x1C);                         // Return
    t[37] = key(0x4C, 0x26);                         // L
    t[38] = key(0x4A, 0x24);                         // J
    t[39] = key(0xDE, 0x28);                         // Quote
    t[40] = key(0x4B, 0x25);                         // K
    t[41] = key(0xBA, 0x27);                         // Semicolon
    t[42] = key(0xDC, 0x2B);                         // Backslash
    t[43] = key(0xBC, 0x33);                         // Comma
    t[44] = key(0xBF, 0x35);                         // Slash
    t[45] = key(0x4E, 0x31);                         // N
    t[46] = key(0x4D, 0x32);                         // M
    t[47] = key(0xBE, 0x34);                         // Period
    t[48] = key(0x09, 0x0F);                         // Tab
    t[49] = key(0x20, 0x39);                         // Space
    t[50] = key(0xC0, 0x29);                         // Grave accent
    t[51] = key(0x08, 0x0E);                         // Delete (backspace)
    t[53] = key(0x1B, 0x01);                         // Escape
    t[54] = key(0x5C, 0x5C, true, Role::win);        // Right Command
    t[55] = key(0x5B, 0x5B, true, Role::win);        // Command
    t[56] = key(0xA0, 0x2A, false, Role::shift);     // Shift
    t[57] = key(0x14, 0x3A, false, Role::capsLock);  // Caps Lock
    t[58] = key(0xA4, 0x38, false, Role::alt);       // Option
    t[59] = key(0xA2, 0x1D, false, Role::control);   // Control
    t[60] = key(0xA1, 0x36, false, Role::shift);     // Right Shift
    t[61] = key(0xA5, 0x38, true, Role::alt);        // Right Option
    t[62] = key(0xA3, 0x1D, true, Role::control);    // Right Control
    t[64] = key(0x80, 0x00);                         // F17
    t[65] = key(0x6E, 0x53);                         // Keypad decimal
    t[67] = key(0x6A, 0x37);                         // Keypad multiply
    t[69] = key(0x6B, 0x4E);                         // Keypad plus
    t[71] = key(0x90, 0x45, true, Role::numLock);    // Keypad Clear: the peer's Num Lock
    t[75] = key(0x6F, 0x35, true);                   // Keypad divide
    t[76] = key(0x0D, 0x1C, true);                   // Keypad Enter
    t[78] = key(0x6D, 0x4A);                         // Keypad minus
    t[79] = key(0x81, 0x00);                         // F18
    t[80] = key(0x82, 0x00);                         // F19
    t[81] = key(0x92, 0x00);                         // Keypad equals
    t[82] = key(0x60, 0x52);                         // Keypad 0
    t[83] = key(0x61, 0x4F);                         // Keypad 1
    t[84] = key(0x62, 0x50);                         // Keypad 2
    t[85] = key(0x63, 0x51);                         // Keypad 3
    t[86] = key(0x64, 0x4B);                         // Keypad 4
    t[87] = key(0x65, 0x4C);                         // Keypad 5
    t[88] = key(0x66, 0x4D);                         // Keypad 6
    t[89] = key(0x67, 0x47);                         // Keypad 7
    t[91] = key(0x68, 0x48);                         // Keypad 8
    t[92] = key(0x69, 0x49);                         // Keypad 9
    t[96] = key(0x74, 0x3F);                         // F5
    t[97] = key(0x75, 0x40);                         // F6
    t[98] = key(0x76, 0x41);                         // F7
    t[99] = key(0x72, 0x3D);                         // F3
    t[100] = key(0x77, 0x42);                        // F8
    t[101] = key(0x78, 0x43);                        // F9
    t[103] = key(0x7A, 0x57);                        // F11
    t[105] = key(0x7C, 0x00);                        // F13
    t[106] = key(0x7F, 0x00);                        // F16
    t[107] = key(0x7D, 0x00);                        // F14
    t[109] = key(0x79, 0x44);                        // F10
    t[111] = key(0x7B, 0x58);                        // F12
    t[113] = key(0x7E, 0x00);                        // F15
    t[114] = key(0x2D, 0x52, true);                  // Help: the peer's Insert
    t[115] = key(0x24, 0x47, true);                  // Home
    t[116] = key(0x21, 0x49, true);                  // Page Up
    t[117] = key(0x2E, 0x53, true);                  // Forward Delete
    t[118] = key(0x73, 0x3E);                        // F4
    t[119] = key(0x23, 0x4F, true);                  // End
    t[120] = key(0x71, 0x3C);                        // F2
    t[121] = key(0x22, 0x51, true);                  // Page Down
    t[122] = key(0x70, 0x3B);                        // F1
    t[123] = key(0x25, 0x4B, true);                  // Left Arrow
    t[124] = key(0x27, 0x4D, true);                  // Right Arrow
    t[125] = key(0x28, 0x50, true);                  // Down Arrow
    t[126] = key(0x26, 0x48, true);                  // Up Arrow
    return t;
}

constexpr std::array<Entry, keyTableSize> table = makeTable();

}  // namespace

std::optional<WindowsKeyDescriptor> windowsKeyDescriptor(uint16_t macKeyCode) {
    if (macKeyCode >= keyTableSize) return std::nullopt;
    const Entry& entry = table[macKeyCode];
    if (!entry.present) return std::nullopt;
    return WindowsKeyDescriptor{macKeyCode, entry.virtualKey, entry.scanCode, entry.extended, entry.role};
}

RemoteModifierState RemoteModifierState::fromModifierFlags(uint64_t flags, bool numLockOn) {
    RemoteModifierState state;
    state.controlDown = (flags & modifierFlags::control) != 0;
    state.altDown = (flags & modifierFlags::option) != 0;
    state.shiftDown = (flags & modifierFlags::shift) != 0;
    state.winDown = (flags & modifierFlags::command) != 0;
    state.capsLockOn = (flags & modifierFlags::capsLock) != 0;
    state.numLockOn = numLockOn;
    return state;
}

InputKeyboardStateFlags RemoteModifierState::keyStateFlags() const {
    uint32_t bits = 0;
    if (controlDown) bits |= InputKeyboardStateFlags::control;
    if (altDown) bits |= InputKeyboardStateFlags::alt;
    if (shiftDown) bits |= InputKeyboardStateFlags::shift;
    if (numLockOn) bits |= InputKeyboardStateFlags::numLock;
    if (capsLockOn) bits |= InputKeyboardStateFlags::capsLock;
    if (winDown) bits |= InputKeyboardStateFlags::windows;
    return {bits};
}

}  // namespace kavro
