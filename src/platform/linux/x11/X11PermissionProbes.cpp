#include "platform/linux/x11/X11PermissionProbes.h"

#include <X11/Xlib.h>

#include "base/CFree.h"

namespace kavro::platform {

namespace {

using DisplayConnection = CHandle<Display, XCloseDisplay>;

bool hasExtension(Display* display, const char* name) {
    int opcode = 0;
    int event = 0;
    int error = 0;
    return XQueryExtension(display, name, &opcode, &event, &error) == True;
}

}  // namespace

bool X11PermissionProbes::canCaptureScreen() const {
    return DisplayConnection(XOpenDisplay(nullptr)) != nullptr;
}

bool X11PermissionProbes::canControlInput() const {
    DisplayConnection display(XOpenDisplay(nullptr));
    return display && hasExtension(display.get(), "XTEST") && hasExtension(display.get(), "XInputExtension");
}

}  // namespace kavro::platform
