// Key presses and releases by X key code, pointer moves and button presses
// through XTest on a named display (as a device would: the XTEST device's raw
// events, unlike a warp), for tests whose headers must stay free of Xlib (its
// macros break Qt's), and the cursor the server shows.
#pragma once

#include <string>
#include <vector>

namespace kavro::test {

// False when the display or XTest is unavailable.
bool fakeKeyCode(const std::string& display, unsigned int x11KeyCode, bool down);
bool fakeMotion(const std::string& display, int x, int y);
// By so much from where the pointer is (a mouse reports only how far it moved).
bool fakeRelativeMotion(const std::string& display, int dx, int dy);
bool fakeButton(const std::string& display, unsigned int button, bool down);
// The cursor shown now, as XFixes reports it: width, height, hot spot x and y, then the
// ARGB pixels; empty when it cannot be read.
std::vector<unsigned long> cursorImage(const std::string& display);

}  // namespace kavro::test
