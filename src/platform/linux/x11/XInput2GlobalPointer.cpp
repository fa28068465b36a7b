#include "platform/linux/x11/XInput2GlobalPointer.h"

#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <string>

#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11KeyCodes.h"

namespace kavro::platform {

class XInput2GlobalPointer::Token final : public GlobalMonitorToken {
  public:
    Token(std::weak_ptr<XInput2GlobalPointer> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~Token() override {
        if (auto owner = owner_.lock()) owner->removeMonitor(id_);
    }

  private:
    std::weak_ptr<XInput2GlobalPointer> owner_;
    uint64_t id_;
};

std::shared_ptr<XInput2GlobalPointer> XInput2GlobalPointer::create() {
    return std::shared_ptr<XInput2GlobalPointer>(new XInput2GlobalPointer());
}

XInput2GlobalPointer::XInput2GlobalPointer() = default;

XInput2GlobalPointer::~XInput2GlobalPointer() {
    thread_.stop();
}

X11PointerState XInput2GlobalPointer::query() {
    return pointer_.query().value_or(X11PointerState{});
}

Point XInput2GlobalPointer::location() {
    return query().rootPosition;
}

uint32_t XInput2GlobalPointer::pressedMouseButtons() {
    const uint32_t mask = query().mask;
    uint32_t buttons = 0;
    if (mask & Button1Mask) buttons |= leftButton;
    if (mask & Button3Mask) buttons |= rightButton;
    if (mask & Button2Mask) buttons |= middleButton;
    return buttons;
}

uint64_t XInput2GlobalPointer::modifierFlags() {
    return modifierFlagsFromX11State(query().mask);
}

std::unique_ptr<GlobalMonitorToken> XInput2GlobalPointer::addLeftMouseUpMonitor(
    std::function<void()> handler) {
    uint64_t id = 0;
    bool startThread = false;
    {
        std::lock_guard guard(monitorLock_);
        id = nextMonitorID_++;
        monitors_[id] = std::move(handler);
        startThread = !threadStarted_;
        threadStarted_ = true;
    }
    if (startThread) thread_.start("kavro.xi2.pointer", [this] { run(); });
    return std::make_unique<Token>(weak_from_this(), id);
}

void XInput2GlobalPointer::removeMonitor(uint64_t id) {
    std::lock_guard guard(monitorLock_);
    monitors_.erase(id);
}

void XInput2GlobalPointer::notifyLeftUp() {
    // Held while the handlers run: once a token is gone, its handler is never called again.
    std::lock_guard guard(monitorLock_);
    for (auto& [id, handler] : monitors_) handler();
}

void XInput2GlobalPointer::run() {
    constexpr int reconnectMs = 1000;
    std::unique_ptr<X11Connection> connection;
    int opcode = 0;
    while (!thread_.isStopping()) {
        if (!connection) {
            std::string error;
            connection = X11Connection::open(error);
            if (connection && !connection->selectRawEvents({XI_RawButtonRelease}, opcode)) connection.reset();
            if (!connection) {
                thread_.wait(-1, 0, reconnectMs);
                continue;
            }
            listening_ = true;
        }
        Display* display = connection->display();
        while (const auto raw = connection->nextRawEvent(opcode)) {
            const bool leftUp = raw->type == XI_RawButtonRelease && raw->detail == 1;
            if (leftUp) notifyLeftUp();
        }
        if (connection->isBroken()) {
            listening_ = false;
            connection.reset();
            continue;
        }
        thread_.wait(ConnectionNumber(display), POLLIN, -1);
    }
    listening_ = false;
}

}  // namespace kavro::platform
