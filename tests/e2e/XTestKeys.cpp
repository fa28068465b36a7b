#include "XTestKeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kavro::test {

bool fakeKeyCode(const std::string& display, unsigned int x11KeyCode, bool down) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    const bool sent = XTestFakeKeyEvent(connection, x11KeyCode, down, CurrentTime) != 0;
    XSync(connection, False);
    XCloseDisplay(connection);
    return sent;
}

}  // namespace kavro::test
