#include "platform/linux/x11/X11PermissionProbes.h"

#include <X11/Xlib.h>

#include <string>

#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

namespace {

bool hasExtension(Display* display, const char* name) {
    int opcode = 0;
    int event = 0;
    int error = 0;
    return XQueryExtension(display, name, &opcode, &event, &error) == True;
}

}  // namespace

// Through X11Connection like every connection of ours: a server that goes away
// in the middle of a probe must not end the process.
bool X11PermissionProbes::canCaptureScreen() const {
    std::string error;
    return X11Connection::open(error) != nullptr;
}

bool X11PermissionProbes::canControlInput() const {
    std::string error;
    const auto connection = X11Connection::open(error);
    return connection && hasExtension(connection->display(), "XTEST") &&
           hasExtension(connection->display(), "XInputExtension");
}

}  // namespace kavro::platform
