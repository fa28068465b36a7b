// The X server's key codes (evdev codes + 8, as Xorg and Xvfb number them)
// translated to and from the system's key vocabulary (the key table's codes),
// and the X modifier state translated to the modifier-flags word. Super is
// Command, Alt is Option, Ctrl is Control. One table, read by the capture
// view's adapter and by the injectors (XTest, and the Wayland portal with
// evdev codes). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace kavro::platform {

std::optional<uint16_t> keyCodeFromX11KeyCode(uint32_t x11KeyCode);
std::optional<uint32_t> x11KeyCodeFromKeyCode(uint16_t keyCode);
// The same key as the kernel's input layer numbers it (what a Wayland compositor is given).
std::optional<uint32_t> evdevKeyCodeFromKeyCode(uint16_t keyCode);

// Shift, Lock (Caps Lock), Control, Mod1 (Alt) and Mod4 (Super) of an X event
// or pointer state; NumLock (Mod2) is never part of the word.
uint64_t modifierFlagsFromX11State(unsigned int state);
// The word once a key event has taken effect: an X key event carries the state
// from before it. A modifier key sets or clears its bit; Caps Lock toggles its
// bit when pressed.
uint64_t modifierFlagsAfterX11KeyEvent(unsigned int state, uint32_t x11KeyCode, bool pressed);

}  // namespace kavro::platform
