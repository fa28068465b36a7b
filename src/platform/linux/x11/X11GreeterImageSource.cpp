#include "platform/linux/x11/X11GreeterImageSource.h"

#include <X11/Xlib.h>

#include <string>

#include "base/CFree.h"
#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

PixelBufferRef X11GreeterImageSource::windowListImage() {
    const auto session = console_->activeSession();
    if (!session || session->sessionClass != "greeter") return nullptr;
    std::string error;
    return capture_.rootImage(error);
}

std::optional<size_t> X11GreeterImageSource::onScreenWindowCount() {
    const auto session = console_->activeSession();
    if (!session || session->sessionClass != "greeter") return std::nullopt;
    std::string error;
    auto connection = X11Connection::open(error);
    if (!connection) return std::nullopt;
    Display* display = connection->display();
    Window root = 0, parent = 0;
    Window* listed = nullptr;
    unsigned int count = 0;
    const Status queried = XQueryTree(display, connection->root(), &root, &parent, &listed, &count);
    const CHandle<Window, XFree> children(listed);
    if (!queried) return std::nullopt;
    size_t viewable = 0;
    for (unsigned int i = 0; children && i < count; ++i) {
        XWindowAttributes attributes{};
        // A window that went away meanwhile is simply not counted.
        if (connection->checked([&] { XGetWindowAttributes(display, children.get()[i], &attributes); }) &&
            attributes.map_state == IsViewable) {
            ++viewable;
        }
    }
    return viewable;
}

}  // namespace kavro::platform
