#include "XTestKeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace kavro::test {

namespace {

template <typename Request>
bool fake(const std::string& display, Request&& request) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    const bool sent = request(connection) != 0;
    XSync(connection, False);
    XCloseDisplay(connection);
    return sent;
}

}  // namespace

bool fakeKeyCode(const std::string& display, unsigned int x11KeyCode, bool down) {
    return fake(display, [&](Display* c) { return XTestFakeKeyEvent(c, x11KeyCode, down, CurrentTime); });
}

bool fakeMotion(const std::string& display, int x, int y) {
    return fake(display, [&](Display* c) { return XTestFakeMotionEvent(c, -1, x, y, CurrentTime); });
}

bool fakeRelativeMotion(const std::string& display, int dx, int dy) {
    return fake(display, [&](Display* c) { return XTestFakeRelativeMotionEvent(c, dx, dy, CurrentTime); });
}

bool fakeButton(const std::string& display, unsigned int button, bool down) {
    return fake(display, [&](Display* c) { return XTestFakeButtonEvent(c, button, down, CurrentTime); });
}

std::vector<unsigned long> cursorImage(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return {};
    std::vector<unsigned long> image;
    int event = 0, error = 0, major = 4, minor = 0;
    if (XFixesQueryExtension(connection, &event, &error) && XFixesQueryVersion(connection, &major, &minor)) {
        if (XFixesCursorImage* cursor = XFixesGetCursorImage(connection)) {
            image = {cursor->width, cursor->height, cursor->xhot, cursor->yhot};
            image.insert(image.end(), cursor->pixels, cursor->pixels + cursor->width * cursor->height);
            XFree(cursor);
        }
    }
    XCloseDisplay(connection);
    return image;
}

}  // namespace kavro::test
