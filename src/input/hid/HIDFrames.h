// The bytes of the USB HID emulator: every keyboard or mouse action is one
// device frame (55 AA 00 cmd n data sum) that wraps a 14-byte keyboard frame
// or a 13-byte absolute-mouse frame; each device frame is written as one
// output report. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>

#include "model/Bytes.h"

namespace kavro {

enum class HIDFrameKind : uint8_t { keyboard = 0, mouse = 1, control = 2 };

// Modifier byte of a keyboard frame; button byte of a mouse frame.
inline constexpr uint8_t hidModifierControl = 0x01;
inline constexpr uint8_t hidModifierShift = 0x02;
inline constexpr uint8_t hidModifierAlt = 0x04;
inline constexpr uint8_t hidModifierWin = 0x08;
inline constexpr uint8_t hidButtonLeft = 0x01;
inline constexpr uint8_t hidButtonRight = 0x02;
inline constexpr uint8_t hidButtonMiddle = 0x04;

// The sum of the bytes, modulo 256.
uint8_t hidChecksum(const uint8_t* bytes, size_t count);

// At most 255 data bytes; more are cut off.
Bytes makeHIDControlFrame(HIDFrameKind kind, const Bytes& data);
Bytes makeHIDKeyboardFrame(uint8_t modifiers, uint8_t usage);
// Coordinates are clamped to the signed 16-bit range, never rejected.
Bytes makeHIDAbsoluteMouseFrame(uint8_t buttons, int32_t x, int32_t y, uint8_t wheel);

// The HID keyboard usage of a Windows virtual-key code; 0 for none (the
// modifier keys among them).
uint8_t hidUsageForVirtualKey(uint16_t virtualKey);
// The wheel byte of a delta in units of 120 per notch: at least one notch
// for any non-zero delta, clamped to -128…127.
uint8_t hidWheelByte(int32_t delta);

// Released buttons, released keys, then the end of the release sequence.
std::array<Bytes, 3> hidReleaseFrames();

}  // namespace kavro
