#include "platform/linux/x11/X11WindowPointer.h"

#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

X11WindowPointer::X11WindowPointer() : connection_(std::make_unique<X11ConnectionHolder>()) {}

X11WindowPointer::~X11WindowPointer() = default;

std::optional<Point> X11WindowPointer::positionIn(uint64_t window) {
    std::lock_guard lock(mutex_);
    std::string error;
    X11Connection* connection = connection_->get(error);
    if (!connection) return std::nullopt;
    Window root = 0;
    Window child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    bool sameScreen = false;
    const bool answered = connection->checked([&] {
        sameScreen = XQueryPointer(connection->display(), static_cast<Window>(window), &root, &child, &rootX,
                                   &rootY, &x, &y, &mask);
    });
    if (!answered || !sameScreen) return std::nullopt;
    return Point{static_cast<double>(x), static_cast<double>(y)};
}

}  // namespace kavro::platform
