#include "platform/linux/X11PermissionProbes.h"

#include <X11/Xlib.h>

#include <memory>

namespace kavro::platform {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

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
