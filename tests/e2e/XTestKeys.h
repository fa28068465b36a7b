// Key presses and releases by X key code through XTest on a named display,
// for tests whose headers must stay free of Xlib (its macros break Qt's).
#pragma once

#include <string>

namespace kavro::test {

// False when the display or XTest is unavailable.
bool fakeKeyCode(const std::string& display, unsigned int x11KeyCode, bool down);

}  // namespace kavro::test
