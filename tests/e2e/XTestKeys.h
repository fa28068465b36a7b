// Key presses and releases by X key code, pointer moves and button presses
// through XTest on a named display (as a device would: the XTEST device's raw
// events, unlike a warp), for tests whose headers must stay free of Xlib (its
// macros break Qt's).
#pragma once

#include <string>

namespace kavro::test {

// False when the display or XTest is unavailable.
bool fakeKeyCode(const std::string& display, unsigned int x11KeyCode, bool down);
bool fakeMotion(const std::string& display, int x, int y);
// By so much from where the pointer is (a mouse reports only how far it moved).
bool fakeRelativeMotion(const std::string& display, int dx, int dy);
bool fakeButton(const std::string& display, unsigned int button, bool down);

}  // namespace kavro::test
