#include "platform/linux/x11/X11KeyCodes.h"

#include <X11/X.h>

#include <array>
#include <utility>

#include "model/KeyCodes.h"
#include "model/KeyboardModifierFlags.h"

namespace kavro::platform {

namespace {

// (key code, X key code). Only keys the key table describes: a key the peer is
// never sent has no X counterpart here.
constexpr std::array<std::pair<uint16_t, uint16_t>, 108> table = {{
    {0, 38},     // A
    {1, 39},     // S
    {2, 40},     // D
    {3, 41},     // F
    {4, 43},     // H
    {5, 42},     // G
    {6, 52},     // Z
    {7, 53},     // X
    {8, 54},     // C
    {9, 55},     // V
    {11, 56},    // B
    {12, 24},    // Q
    {13, 25},    // W
    {14, 26},    // E
    {15, 27},    // R
    {16, 29},    // Y
    {17, 28},    // T
    {18, 10},    // 1
    {19, 11},    // 2
    {20, 12},    // 3
    {21, 13},    // 4
    {22, 15},    // 6
    {23, 14},    // 5
    {24, 21},    // Equal
    {25, 18},    // 9
    {26, 16},    // 7
    {27, 20},    // Minus
    {28, 17},    // 8
    {29, 19},    // 0
    {30, 35},    // Right bracket
    {31, 32},    // O
    {32, 30},    // U
    {33, 34},    // Left bracket
    {34, 31},    // I
    {35, 33},    // P
    {36, 36},    // Return
    {37, 46},    // L
    {38, 44},    // J
    {39, 48},    // Quote
    {40, 45},    // K
    {41, 47},    // Semicolon
    {42, 51},    // Backslash
    {43, 59},    // Comma
    {44, 61},    // Slash
    {45, 57},    // N
    {46, 58},    // M
    {47, 60},    // Period
    {48, 23},    // Tab
    {49, 65},    // Space
    {50, 49},    // Grave accent
    {51, 22},    // Backspace
    {53, 9},     // Escape
    {54, 134},   // Right Super
    {55, 133},   // Left Super
    {56, 50},    // Left Shift
    {57, 66},    // Caps Lock
    {58, 64},    // Left Alt
    {59, 37},    // Left Ctrl
    {60, 62},    // Right Shift
    {61, 108},   // Right Alt
    {62, 105},   // Right Ctrl
    {64, 195},   // F17
    {65, 91},    // Keypad decimal
    {67, 63},    // Keypad multiply
    {69, 86},    // Keypad plus
    {71, 77},    // Num Lock (the Clear key's place)
    {75, 106},   // Keypad divide
    {76, 104},   // Keypad Enter
    {78, 82},    // Keypad minus
    {79, 196},   // F18
    {80, 197},   // F19
    {81, 125},   // Keypad equals
    {82, 90},    // Keypad 0
    {83, 87},    // Keypad 1
    {84, 88},    // Keypad 2
    {85, 89},    // Keypad 3
    {86, 83},    // Keypad 4
    {87, 84},    // Keypad 5
    {88, 85},    // Keypad 6
    {89, 79},    // Keypad 7
    {91, 80},    // Keypad 8
    {92, 81},    // Keypad 9
    {96, 71},    // F5
    {97, 72},    // F6
    {98, 73},    // F7
    {99, 69},    // F3
    {100, 74},   // F8
    {101, 75},   // F9
    {103, 95},   // F11
    {105, 191},  // F13
    {106, 194},  // F16
    {107, 192},  // F14
    {109, 76},   // F10
    {111, 96},   // F12
    {113, 193},  // F15
    {114, 118},  // Insert (the Help key's place)
    {115, 110},  // Home
    {116, 112},  // Page Up
    {117, 119},  // Delete
    {118, 70},   // F4
    {119, 115},  // End
    {120, 68},   // F2
    {121, 117},  // Page Down
    {122, 67},   // F1
    {123, 113},  // Left
    {124, 114},  // Right
    {125, 116},  // Down
    {126, 111},  // Up
}};

// X key codes run from 8 to 255.
constexpr std::array<int16_t, 256> makeReverse() {
    std::array<int16_t, 256> reverse{};
    for (auto& entry : reverse) entry = -1;
    for (const auto& [keyCode, x11KeyCode] : table) reverse[x11KeyCode] = static_cast<int16_t>(keyCode);
    return reverse;
}

constexpr std::array<int16_t, 256> reverse = makeReverse();

}  // namespace

std::optional<uint16_t> keyCodeFromX11KeyCode(uint32_t x11KeyCode) {
    if (x11KeyCode >= reverse.size() || reverse[x11KeyCode] < 0) return std::nullopt;
    return static_cast<uint16_t>(reverse[x11KeyCode]);
}

std::optional<uint32_t> x11KeyCodeFromKeyCode(uint16_t keyCode) {
    for (const auto& [code, x11KeyCode] : table) {
        if (code == keyCode) return x11KeyCode;
    }
    return std::nullopt;
}

std::optional<uint32_t> evdevKeyCodeFromKeyCode(uint16_t keyCode) {
    // X servers number the kernel's keys from 8.
    const auto x11KeyCode = x11KeyCodeFromKeyCode(keyCode);
    if (!x11KeyCode) return std::nullopt;
    return *x11KeyCode - 8;
}

uint64_t modifierFlagsFromX11State(unsigned int state) {
    uint64_t flags = 0;
    if (state & ShiftMask) flags |= modifierFlags::shift;
    if (state & LockMask) flags |= modifierFlags::capsLock;
    if (state & ControlMask) flags |= modifierFlags::control;
    if (state & Mod1Mask) flags |= modifierFlags::option;
    if (state & Mod4Mask) flags |= modifierFlags::command;
    return flags;
}

uint64_t modifierFlagsAfterX11KeyEvent(unsigned int state, uint32_t x11KeyCode, bool pressed) {
    uint64_t flags = modifierFlagsFromX11State(state);
    const auto keyCode = keyCodeFromX11KeyCode(x11KeyCode);
    if (!keyCode) return flags;
    uint64_t bit = 0;
    switch (*keyCode) {
        case 56:
        case 60:
            bit = modifierFlags::shift;
            break;
        case 59:
        case 62:
            bit = modifierFlags::control;
            break;
        case 58:
        case 61:
            bit = modifierFlags::option;
            break;
        case 55:
        case 54:
            bit = modifierFlags::command;
            break;
        case key_codes::capsLock:
            return pressed ? flags ^ modifierFlags::capsLock : flags;
        default:
            return flags;
    }
    return pressed ? flags | bit : flags & ~bit;
}

}  // namespace kavro::platform
