#include "input/hid/HIDFrames.h"

#include <algorithm>

namespace kavro {

namespace {

constexpr uint8_t commandOf(HIDFrameKind kind) {
    switch (kind) {
        case HIDFrameKind::keyboard:
            return 0x03;
        case HIDFrameKind::mouse:
            return 0x04;
        case HIDFrameKind::control:
            return 0x06;
    }
    return 0x06;
}

void appendInt16(Bytes& bytes, int32_t value) {
    const auto clamped = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(value, -32768, 32767)));
    bytes.push_back(static_cast<uint8_t>(clamped & 0xFF));
    bytes.push_back(static_cast<uint8_t>(clamped >> 8));
}

void appendChecksum(Bytes& bytes) {
    bytes.push_back(hidChecksum(bytes.data(), bytes.size()));
}

}  // namespace

uint8_t hidChecksum(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

Bytes makeHIDControlFrame(HIDFrameKind kind, const Bytes& data) {
    const size_t count = std::min<size_t>(data.size(), 255);
    Bytes frame{0x55, 0xAA, 0x00, commandOf(kind), static_cast<uint8_t>(count)};
    frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
    appendChecksum(frame);
    return frame;
}

Bytes makeHIDKeyboardFrame(uint8_t modifiers, uint8_t usage) {
    Bytes inner{0x57, 0xAB, 0x00, 0x02, 0x08, modifiers, 0x00, usage, 0x00, 0x00, 0x00, 0x00, 0x00};
    appendChecksum(inner);
    return makeHIDControlFrame(HIDFrameKind::keyboard, inner);
}

Bytes makeHIDAbsoluteMouseFrame(uint8_t buttons, int32_t x, int32_t y, uint8_t wheel) {
    Bytes inner{0x57, 0xAB, 0x00, 0x04, 0x07, 0x02, buttons};
    appendInt16(inner, x);
    appendInt16(inner, y);
    inner.push_back(wheel);
    appendChecksum(inner);
    return makeHIDControlFrame(HIDFrameKind::mouse, inner);
}

uint8_t hidUsageForVirtualKey(uint16_t virtualKey) {
    const int code = virtualKey;
    if (code >= 49 && code <= 57) return static_cast<uint8_t>(code - 19);
    if (code >= 65 && code <= 90) return static_cast<uint8_t>(code - 61);
    if (code >= 97 && code <= 105) return static_cast<uint8_t>(code - 8);
    // F13 (124) would fall on Print Screen's usage by the row's rule; it has
    // a usage of its own (0x68).
    if (code >= 112 && code <= 123) return static_cast<uint8_t>(code - 54);
    switch (code) {
        case 8:
            return 0x2A;
        case 9:
            return 0x2B;
        case 13:
            return 0x28;
        case 19:
            return 0x48;
        case 20:
            return 0x39;
        case 27:
            return 0x29;
        case 32:
            return 0x2C;
        case 33:
            return 0x4B;
        case 34:
            return 0x4E;
        case 35:
            return 0x4D;
        case 36:
            return 0x4A;
        case 37:
            return 0x50;
        case 38:
            return 0x52;
        case 39:
            return 0x4F;
        case 40:
            return 0x51;
        case 44:
            return 0x46;
        case 45:
            return 0x49;
        case 46:
            return 0x4C;
        case 48:
            return 0x27;
        case 93:
            return 0x65;
        case 96:
            return 0x62;
        case 106:
            return 0x55;
        case 107:
            return 0x57;
        case 108:
            return 0x85;
        case 109:
            return 0x56;
        case 110:
            return 0x63;
        case 111:
            return 0x54;
        case 124:
            return 0x68;
        case 144:
            return 0x53;
        case 145:
            return 0x47;
        case 186:
            return 0x33;
        case 187:
            return 0x2E;
        case 188:
            return 0x36;
        case 189:
            return 0x2D;
        case 190:
            return 0x37;
        case 191:
            return 0x38;
        case 192:
            return 0x35;
        case 219:
            return 0x2F;
        case 220:
            return 0x31;
        case 221:
            return 0x30;
        case 222:
            return 0x34;
        default:
            return 0;
    }
}

uint8_t hidWheelByte(int32_t delta) {
    int32_t notches;
    if (delta > -120 && delta < 120) {
        notches = delta > 0 ? 1 : (delta < 0 ? -1 : 0);
    } else {
        notches = std::clamp(delta / 120, -128, 127);
    }
    return static_cast<uint8_t>(static_cast<int8_t>(notches));
}

std::array<Bytes, 3> hidReleaseFrames() {
    return {makeHIDAbsoluteMouseFrame(0, 0, 0, 0), makeHIDKeyboardFrame(0, 0),
            makeHIDControlFrame(HIDFrameKind::control, {0x01})};
}

}  // namespace kavro
