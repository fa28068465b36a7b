#include "platform/linux/x11/X11PointerQuery.h"

#include <string>

#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

X11PointerQuery::X11PointerQuery() : connection_(std::make_unique<X11ConnectionHolder>()) {}

X11PointerQuery::~X11PointerQuery() = default;

std::optional<X11PointerState> X11PointerQuery::query(uint64_t window) {
    std::lock_guard lock(mutex_);
    std::string error;
    X11Connection* connection = connection_->get(error);
    if (!connection) return std::nullopt;
    Window root = 0;
    Window child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // False for a window gone (its error goes to the process's non-fatal handler) or on another screen.
    const bool sameScreen =
        XQueryPointer(connection->display(), window ? static_cast<Window>(window) : connection->root(), &root,
                      &child, &rootX, &rootY, &x, &y, &mask);
    if (connection->isBroken()) {
        connection_->reset();
        return std::nullopt;
    }
    if (!sameScreen) return std::nullopt;
    return X11PointerState{{static_cast<double>(rootX), static_cast<double>(rootY)},
                           {static_cast<double>(x), static_cast<double>(y)},
                           mask};
}

}  // namespace kavro::platform
