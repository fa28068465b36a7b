// The emulator's bytes, written out literally, and the frames each worker
// command becomes (modifier, button and held-key state included).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/hid/HIDAsyncDeviceWorker.h"
#include "input/hid/HIDFrames.h"
#include "wire/WireTestSupport.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;

TEST(HIDFrames, KeyboardFrames) {
    struct Case {
        uint8_t modifiers;
        uint8_t usage;
        std::string bytes;
    } cases[] = {
        {0x00, 0x04, "55 AA 00 03 0E 57 AB 00 02 08 00 00 04 00 00 00 00 00 10 30"},  // A
        {0x02, 0x04, "55 AA 00 03 0E 57 AB 00 02 08 02 00 04 00 00 00 00 00 12 34"},  // Shift+A
        {0x02, 0x00, "55 AA 00 03 0E 57 AB 00 02 08 02 00 00 00 00 00 00 00 0E 2C"},  // a release, Shift held
        {0x0F, 0x00, "55 AA 00 03 0E 57 AB 00 02 08 0F 00 00 00 00 00 00 00 1B 46"},  // every modifier
        {0x00, 0x00, "55 AA 00 03 0E 57 AB 00 02 08 00 00 00 00 00 00 00 00 0C 28"},  // nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makeHIDKeyboardFrame(c.modifiers, c.usage), hexBytes(c.bytes)) << c.bytes;
    }
}

TEST(HIDFrames, AbsoluteMouseFramesAtCornersCentreAndBeyond) {
    struct Case {
        uint8_t buttons;
        int32_t x, y;
        uint8_t wheel;
        std::string bytes;
    } cases[] = {
        {0x01, 16, 32, 0, "55 AA 00 04 0D 57 AB 00 04 07 02 01 10 00 20 00 00 40 90"},
        {0x00, 0, 0, 0, "55 AA 00 04 0D 57 AB 00 04 07 02 00 00 00 00 00 00 0F 2E"},
        {0x00, 1919, 0, 0, "55 AA 00 04 0D 57 AB 00 04 07 02 00 7F 07 00 00 00 95 3A"},
        {0x00, 0, 1079, 0, "55 AA 00 04 0D 57 AB 00 04 07 02 00 00 00 37 04 00 4A A4"},
        {0x00, 1919, 1079, 0, "55 AA 00 04 0D 57 AB 00 04 07 02 00 7F 07 37 04 00 D0 B0"},
        {0x00, 960, 540, 0, "55 AA 00 04 0D 57 AB 00 04 07 02 00 C0 03 1C 02 00 F0 F0"},
        {0x00, 100, 200, 0x01, "55 AA 00 04 0D 57 AB 00 04 07 02 00 64 00 C8 00 01 3C 88"},
        {0x00, 100, 200, 0xFF, "55 AA 00 04 0D 57 AB 00 04 07 02 00 64 00 C8 00 FF 3A 84"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makeHIDAbsoluteMouseFrame(c.buttons, c.x, c.y, c.wheel), hexBytes(c.bytes)) << c.bytes;
    }
    // Unscaled, and clamped to 16 bits rather than wrapped.
    const Bytes far = makeHIDAbsoluteMouseFrame(0, 70000, -70000, 0);
    EXPECT_THAT(Bytes(far.begin() + 12, far.begin() + 16), ElementsAre(0xFF, 0x7F, 0x00, 0x80));
}

TEST(HIDFrames, ControlFramesAndChecksums) {
    EXPECT_EQ(makeHIDControlFrame(HIDFrameKind::control, {0x01}), hexBytes("55 AA 00 06 01 01 07"));
    EXPECT_EQ(makeHIDControlFrame(HIDFrameKind::keyboard, {}), hexBytes("55 AA 00 03 00 02"));
    const Bytes frame = hexBytes("55 AA 00 03 0E 57 AB 00 02 08 00 00 04 00 00 00 00 00 10");
    EXPECT_EQ(hidChecksum(frame.data(), frame.size()), 0x30);
    EXPECT_EQ(hidChecksum(frame.data() + 5, 13), 0x10);
    const auto release = hidReleaseFrames();
    EXPECT_EQ(release[0], hexBytes("55 AA 00 04 0D 57 AB 00 04 07 02 00 00 00 00 00 00 0F 2E"));
    EXPECT_EQ(release[1], hexBytes("55 AA 00 03 0E 57 AB 00 02 08 00 00 00 00 00 00 00 00 0C 28"));
    EXPECT_EQ(release[2], hexBytes("55 AA 00 06 01 01 07"));
}

TEST(HIDFrames, WheelBytes) {
    struct Case {
        int32_t delta;
        uint8_t wheel;
    } cases[] = {{1, 0x01},     {-1, 0xFF},     {119, 0x01},   {120, 0x01},    {-240, 0xFE}, {239, 0x01},
                 {20000, 0x7F}, {-20000, 0x80}, {15359, 0x7F}, {-15480, 0x80}, {960, 0x08},  {-960, 0xF8}};
    for (const auto& c : cases) EXPECT_EQ(hidWheelByte(c.delta), c.wheel) << c.delta;
}

TEST(HIDFrames, UsagesOfVirtualKeys) {
    struct Case {
        uint16_t virtualKey;
        uint8_t usage;
    } cases[] = {{65, 0x04},  {90, 0x1D},  {48, 0x27},  {49, 0x1E},  {57, 0x26}, {13, 0x28},  {27, 0x29},
                 {8, 0x2A},   {9, 0x2B},   {32, 0x2C},  {37, 0x50},  {40, 0x51}, {96, 0x62},  {97, 0x59},
                 {105, 0x61}, {112, 0x3A}, {123, 0x45}, {124, 0x68}, {44, 0x46}, {144, 0x53}, {186, 0x33},
                 {222, 0x34}, {108, 0x85}, {0, 0},      {255, 0},    {16, 0},    {17, 0},     {18, 0},
                 {91, 0},     {92, 0},     {160, 0},    {165, 0},    {125, 0}};
    for (const auto& c : cases) EXPECT_EQ(hidUsageForVirtualKey(c.virtualKey), c.usage) << c.virtualKey;
}

// (modifier byte, usage) of each keyboard frame of a command sequence.
std::vector<std::pair<int, int>> keyboardStates(const std::vector<HIDCommand>& commands) {
    HIDReportState state;
    std::vector<std::pair<int, int>> result;
    for (const auto& command : commands) {
        for (const auto& frame : state.framesFor(command)) {
            if (frame[3] == 0x03) result.emplace_back(frame[10], frame[12]);
        }
    }
    return result;
}

TEST(HIDReportState, KeyboardFramesFollowModifiersAndTheHeldKey) {
    using P = std::pair<int, int>;
    const auto key = HIDCommand::key;
    struct Case {
        const char* name;
        std::vector<HIDCommand> commands;
        std::vector<P> frames;
    } cases[] = {
        {"Shift, A, A up, Shift up",
         {key(16, true), key(65, true), key(65, false), key(16, false)},
         {{0x02, 0}, {0x02, 0x04}, {0x02, 0}, {0, 0}}},
        {"right-hand modifiers use the left-hand bits",
         {key(163, true), key(165, true), key(161, true), key(92, true), key(163, false)},
         {{0x01, 0}, {0x05, 0}, {0x07, 0}, {0x0F, 0}, {0x0E, 0}}},
        // One key slot: the release of B sends A again while A is held.
        {"A, B, B up, A up",
         {key(65, true), key(66, true), key(66, false), key(65, false)},
         {{0, 0x04}, {0, 0x05}, {0, 0x04}, {0, 0}}},
        {"A, B, A up, B up",
         {key(65, true), key(66, true), key(65, false), key(66, false)},
         {{0, 0x04}, {0, 0x05}, {0, 0x05}, {0, 0}}},
        {"a modifier pressed while A is held keeps A",
         {key(65, true), key(16, true), key(16, false)},
         {{0, 0x04}, {0x02, 0x04}, {0, 0x04}}},
        {"auto-repeat of a held key makes it the latest",
         {key(65, true), key(66, true), key(65, true), key(65, false)},
         {{0, 0x04}, {0, 0x05}, {0, 0x04}, {0, 0x05}}},
        {"a key without a usage is not held",
         {key(65, true), key(255, true), key(255, false)},
         {{0, 0x04}, {0, 0x04}, {0, 0x04}}},
        {"sync: Control, Win and Caps Lock", {HIDCommand::syncModifiers({0x01 | 0x20 | 0x10})}, {{0x09, 0}}},
        {"sync: Alt and Shift, NumLock ignored",
         {HIDCommand::syncModifiers({0x02 | 0x04 | 0x08})},
         {{0x06, 0}}},
        {"release all forgets keys and modifiers",
         {key(16, true), key(65, true), HIDCommand::releaseAll(), key(66, true)},
         {{0x02, 0}, {0x02, 0x04}, {0, 0}, {0, 0x05}}},
    };
    for (const auto& c : cases) EXPECT_EQ(keyboardStates(c.commands), c.frames) << c.name;
}

TEST(HIDReportState, ButtonsWheelAndRelease) {
    HIDReportState state;
    const auto button = [&](RemoteMouseButton which, bool down) {
        const auto frames = state.framesFor(HIDCommand::mouseButton(which, down, 5, 6));
        return frames.size() == 1 ? frames[0][11] : -1;
    };
    EXPECT_EQ(button(RemoteMouseButton::left, true), 0x01);
    EXPECT_EQ(button(RemoteMouseButton::right, true), 0x03);
    EXPECT_EQ(button(RemoteMouseButton::left, false), 0x02);
    EXPECT_EQ(button(RemoteMouseButton::middle, true), 0x06);
    // Moves and wheel turns carry the held buttons.
    EXPECT_EQ(state.framesFor(HIDCommand::mouseMove(1, 2))[0], makeHIDAbsoluteMouseFrame(0x06, 1, 2, 0));
    EXPECT_EQ(state.framesFor(HIDCommand::mouseWheel(-240, 3, 4))[0],
              makeHIDAbsoluteMouseFrame(0x06, 3, 4, 0xFE));
    const auto release = state.framesFor(HIDCommand::releaseAll());
    const auto expected = hidReleaseFrames();
    EXPECT_EQ(release, std::vector<Bytes>(expected.begin(), expected.end()));
    EXPECT_EQ(state.mouseButtons, 0);
    EXPECT_EQ(state.framesFor(HIDCommand::mouseMove(1, 2))[0], makeHIDAbsoluteMouseFrame(0, 1, 2, 0));
}

}  // namespace
}  // namespace kavro::test
