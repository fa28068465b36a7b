#include <gtest/gtest.h>

#include <set>

#include "input/WindowsKeyDescriptor.h"
#include "platform/linux/x11/X11KeyCodes.h"

namespace kavro::test {
namespace {

using Role = RemoteModifierRole;
constexpr std::optional<Role> none = std::nullopt;

struct Entry {
    uint32_t x11KeyCode;
    uint16_t keyCode;
    uint16_t virtualKey;
    uint16_t scanCode;
    bool extended;
    std::optional<Role> role;
};

// Every key the peer can receive: the X key code of a PC keyboard under Xorg or
// Xvfb, the key code of the vocabulary, and the key as the peer sees it.
const std::vector<Entry> table = {
    {38, 0, 0x41, 0x1E, false, none},             // A
    {39, 1, 0x53, 0x1F, false, none},             // S
    {40, 2, 0x44, 0x20, false, none},             // D
    {41, 3, 0x46, 0x21, false, none},             // F
    {43, 4, 0x48, 0x23, false, none},             // H
    {42, 5, 0x47, 0x22, false, none},             // G
    {52, 6, 0x5A, 0x2C, false, none},             // Z
    {53, 7, 0x58, 0x2D, false, none},             // X
    {54, 8, 0x43, 0x2E, false, none},             // C
    {55, 9, 0x56, 0x2F, false, none},             // V
    {56, 11, 0x42, 0x30, false, none},            // B
    {24, 12, 0x51, 0x10, false, none},            // Q
    {25, 13, 0x57, 0x11, false, none},            // W
    {26, 14, 0x45, 0x12, false, none},            // E
    {27, 15, 0x52, 0x13, false, none},            // R
    {29, 16, 0x59, 0x15, false, none},            // Y
    {28, 17, 0x54, 0x14, false, none},            // T
    {10, 18, 0x31, 0x02, false, none},            // 1
    {11, 19, 0x32, 0x03, false, none},            // 2
    {12, 20, 0x33, 0x04, false, none},            // 3
    {13, 21, 0x34, 0x05, false, none},            // 4
    {15, 22, 0x36, 0x07, false, none},            // 6
    {14, 23, 0x35, 0x06, false, none},            // 5
    {21, 24, 0xBB, 0x0D, false, none},            // =
    {18, 25, 0x39, 0x0A, false, none},            // 9
    {16, 26, 0x37, 0x08, false, none},            // 7
    {20, 27, 0xBD, 0x0C, false, none},            // -
    {17, 28, 0x38, 0x09, false, none},            // 8
    {19, 29, 0x30, 0x0B, false, none},            // 0
    {35, 30, 0xDD, 0x1B, false, none},            // ]
    {32, 31, 0x4F, 0x18, false, none},            // O
    {30, 32, 0x55, 0x16, false, none},            // U
    {34, 33, 0xDB, 0x1A, false, none},            // [
    {31, 34, 0x49, 0x17, false, none},            // I
    {33, 35, 0x50, 0x19, false, none},            // P
    {36, 36, 0x0D, 0x1C, false, none},            // Return
    {46, 37, 0x4C, 0x26, false, none},            // L
    {44, 38, 0x4A, 0x24, false, none},            // J
    {48, 39, 0xDE, 0x28, false, none},            // '
    {45, 40, 0x4B, 0x25, false, none},            // K
    {47, 41, 0xBA, 0x27, false, none},            // ;
    {51, 42, 0xDC, 0x2B, false, none},            // backslash
    {59, 43, 0xBC, 0x33, false, none},            // ,
    {61, 44, 0xBF, 0x35, false, none},            // /
    {57, 45, 0x4E, 0x31, false, none},            // N
    {58, 46, 0x4D, 0x32, false, none},            // M
    {60, 47, 0xBE, 0x34, false, none},            // .
    {23, 48, 0x09, 0x0F, false, none},            // Tab
    {65, 49, 0x20, 0x39, false, none},            // Space
    {49, 50, 0xC0, 0x29, false, none},            // `
    {22, 51, 0x08, 0x0E, false, none},            // Backspace
    {9, 53, 0x1B, 0x01, false, none},             // Escape
    {134, 54, 0x5C, 0x5C, true, Role::win},       // Right Super
    {133, 55, 0x5B, 0x5B, true, Role::win},       // Left Super
    {50, 56, 0xA0, 0x2A, false, Role::shift},     // Left Shift
    {66, 57, 0x14, 0x3A, false, Role::capsLock},  // Caps Lock
    {64, 58, 0xA4, 0x38, false, Role::alt},       // Left Alt
    {37, 59, 0xA2, 0x1D, false, Role::control},   // Left Ctrl
    {62, 60, 0xA1, 0x36, false, Role::shift},     // Right Shift
    {108, 61, 0xA5, 0x38, true, Role::alt},       // Right Alt
    {105, 62, 0xA3, 0x1D, true, Role::control},   // Right Ctrl
    {195, 64, 0x80, 0x00, false, none},           // F17
    {91, 65, 0x6E, 0x53, false, none},            // KP .
    {63, 67, 0x6A, 0x37, false, none},            // KP *
    {86, 69, 0x6B, 0x4E, false, none},            // KP +
    {77, 71, 0x90, 0x45, true, Role::numLock},    // Num Lock
    {106, 75, 0x6F, 0x35, true, none},            // KP /
    {104, 76, 0x0D, 0x1C, true, none},            // KP Enter
    {82, 78, 0x6D, 0x4A, false, none},            // KP -
    {196, 79, 0x81, 0x00, false, none},           // F18
    {197, 80, 0x82, 0x00, false, none},           // F19
    {125, 81, 0x92, 0x00, false, none},           // KP =
    {90, 82, 0x60, 0x52, false, none},            // KP 0
    {87, 83, 0x61, 0x4F, false, none},            // KP 1
    {88, 84, 0x62, 0x50, false, none},            // KP 2
    {89, 85, 0x63, 0x51, false, none},            // KP 3
    {83, 86, 0x64, 0x4B, false, none},            // KP 4
    {84, 87, 0x65, 0x4C, false, none},            // KP 5
    {85, 88, 0x66, 0x4D, false, none},            // KP 6
    {79, 89, 0x67, 0x47, false, none},            // KP 7
    {80, 91, 0x68, 0x48, false, none},            // KP 8
    {81, 92, 0x69, 0x49, false, none},            // KP 9
    {71, 96, 0x74, 0x3F, false, none},            // F5
    {72, 97, 0x75, 0x40, false, none},            // F6
    {73, 98, 0x76, 0x41, false, none},            // F7
    {69, 99, 0x72, 0x3D, false, none},            // F3
    {74, 100, 0x77, 0x42, false, none},           // F8
    {75, 101, 0x78, 0x43, false, none},           // F9
    {95, 103, 0x7A, 0x57, false, none},           // F11
    {191, 105, 0x7C, 0x00, false, none},          // F13
    {194, 106, 0x7F, 0x00, false, none},          // F16
    {192, 107, 0x7D, 0x00, false, none},          // F14
    {76, 109, 0x79, 0x44, false, none},           // F10
    {96, 111, 0x7B, 0x58, false, none},           // F12
    {193, 113, 0x7E, 0x00, false, none},          // F15
    {118, 114, 0x2D, 0x52, true, none},           // Insert
    {110, 115, 0x24, 0x47, true, none},           // Home
    {112, 116, 0x21, 0x49, true, none},           // Page Up
    {119, 117, 0x2E, 0x53, true, none},           // Delete
    {70, 118, 0x73, 0x3E, false, none},           // F4
    {115, 119, 0x23, 0x4F, true, none},           // End
    {68, 120, 0x71, 0x3C, false, none},           // F2
    {117, 121, 0x22, 0x51, true, none},           // Page Down
    {67, 122, 0x70, 0x3B, false, none},           // F1
    {113, 123, 0x25, 0x4B, true, none},           // Left
    {114, 124, 0x27, 0x4D, true, none},           // Right
    {116, 125, 0x28, 0x50, true, none},           // Down
    {111, 126, 0x26, 0x48, true, none},           // Up
};

TEST(KeyTableTest, EveryKeyRoundTripsFromXKeyCodeToThePeersKeyAndBack) {
    ASSERT_EQ(table.size(), 108u);
    std::set<uint16_t> described;
    for (const auto& e : table) {
        SCOPED_TRACE("x11 key code " + std::to_string(e.x11KeyCode));
        const auto keyCode = platform::keyCodeFromX11KeyCode(e.x11KeyCode);
        ASSERT_EQ(keyCode, e.keyCode);
        EXPECT_EQ(windowsKeyDescriptor(*keyCode),
                  (WindowsKeyDescriptor{e.keyCode, e.virtualKey, e.scanCode, e.extended, e.role}));
        EXPECT_EQ(platform::x11KeyCodeFromKeyCode(*keyCode), e.x11KeyCode);
        // A Wayland compositor takes the kernel's numbering of the same key.
        EXPECT_EQ(platform::evdevKeyCodeFromKeyCode(*keyCode), e.x11KeyCode - 8);
        described.insert(e.keyCode);
    }
    // Nothing else: the 19 empty entries, codes past the table, and X keys without an entry.
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        if (described.contains(static_cast<uint16_t>(code))) continue;
        ASSERT_EQ(windowsKeyDescriptor(static_cast<uint16_t>(code)), std::nullopt) << code;
        ASSERT_EQ(platform::x11KeyCodeFromKeyCode(static_cast<uint16_t>(code)), std::nullopt) << code;
        ASSERT_EQ(platform::evdevKeyCodeFromKeyCode(static_cast<uint16_t>(code)), std::nullopt) << code;
    }
    // The kernel's own numbers (linux/input-event-codes.h) for a few keys of each kind.
    const std::vector<std::pair<uint16_t, uint32_t>> kernel = {{0, 30},    {36, 28},  {56, 42}, {55, 125},
                                                               {57, 58},   {71, 69},  {76, 96}, {82, 82},
                                                               {126, 103}, {105, 183}};
    for (const auto& [keyCode, evdev] : kernel) EXPECT_EQ(platform::evdevKeyCodeFromKeyCode(keyCode), evdev);
    size_t mapped = 0;
    for (uint32_t x = 0; x < 512; ++x) mapped += platform::keyCodeFromX11KeyCode(x).has_value();
    EXPECT_EQ(mapped, 108u);
    for (uint16_t empty : {10, 52, 63, 66, 68, 70, 72, 73, 74, 77, 90, 93, 94, 95, 102, 104, 108, 110, 112}) {
        EXPECT_FALSE(windowsKeyDescriptor(empty)) << empty;
    }
}

TEST(KeyTableTest, ModifierStateFromFlagsAndAsKeyStateFlags) {
    struct Case {
        uint64_t flags;
        bool numLockOn;
        RemoteModifierState state;
        uint32_t keyStateFlags;
    };
    const std::vector<Case> cases = {
        {0, false, {}, 0},
        {0x140000, true, {true, false, false, true, false, true}, 0x01 | 0x20 | 0x08},
        {0x10000, true, {false, false, false, false, true, true}, 24},
        {0x1F0000, true, {true, true, true, true, true, true}, 63},
        {0x80000 | 0x20000, false, {false, true, true, false, false, false}, 0x02 | 0x04},
        // Bits outside the five are ignored.
        {0xFFFFFFFF00000000ull | 0x8000, false, {}, 0},
    };
    for (const auto& c : cases) {
        const auto state = RemoteModifierState::fromModifierFlags(c.flags, c.numLockOn);
        EXPECT_EQ(state, c.state) << std::hex << c.flags;
        EXPECT_EQ(state.keyStateFlags().rawValue, c.keyStateFlags) << std::hex << c.flags;
    }
}

TEST(KeyTableTest, XModifierStateAsFlagsBeforeAndAfterAKeyEvent) {
    // X masks: Shift 1, Lock 2, Control 4, Mod1 (Alt) 8, Mod2 (NumLock) 16, Mod4 (Super) 64.
    EXPECT_EQ(platform::modifierFlagsFromX11State(1 | 2 | 4 | 8 | 16 | 64), 0x1F0000u);
    EXPECT_EQ(platform::modifierFlagsFromX11State(16), 0u);
    struct Case {
        unsigned state;
        uint32_t x11KeyCode;
        bool pressed;
        uint64_t flags;
    };
    const std::vector<Case> cases = {
        {0, 66, true, 0x10000},    // Caps Lock switched on
        {2, 66, true, 0},          // and off again
        {2, 66, false, 0x10000},   // its release changes nothing
        {0, 37, true, 0x40000},    // Left Ctrl pressed
        {4, 105, false, 0},        // Right Ctrl released
        {8, 108, true, 0x80000},   // Right Alt with Left Alt held
        {0, 133, true, 0x100000},  // Super
        {1, 38, true, 0x20000},    // A with Shift held
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::modifierFlagsAfterX11KeyEvent(c.state, c.x11KeyCode, c.pressed), c.flags)
            << c.state << " " << c.x11KeyCode << " " << c.pressed;
    }
}

}  // namespace
}  // namespace kavro::test
