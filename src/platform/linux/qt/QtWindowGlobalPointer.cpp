#include "platform/linux/qt/QtWindowGlobalPointer.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include "platform/linux/x11/X11KeyCodes.h"

namespace kavro::platform {

namespace {

uint32_t buttonMask(Qt::MouseButtons buttons) {
    uint32_t mask = 0;
    if (buttons & Qt::LeftButton) mask |= GlobalPointer::leftButton;
    if (buttons & Qt::RightButton) mask |= GlobalPointer::rightButton;
    if (buttons & Qt::MiddleButton) mask |= GlobalPointer::middleButton;
    return mask;
}

class Token final : public GlobalMonitorToken {
  public:
    Token(std::function<void()> remove) : remove_(std::move(remove)) {}
    ~Token() override { remove_(); }

  private:
    std::function<void()> remove_;
};

}  // namespace

std::shared_ptr<QtWindowGlobalPointer> QtWindowGlobalPointer::create() {
    return std::shared_ptr<QtWindowGlobalPointer>(new QtWindowGlobalPointer);
}

QtWindowGlobalPointer::QtWindowGlobalPointer() {
    if (auto* application = QCoreApplication::instance()) application->installEventFilter(this);
}

QtWindowGlobalPointer::~QtWindowGlobalPointer() {
    if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

Point QtWindowGlobalPointer::location() {
    std::lock_guard lock(mutex_);
    return location_;
}

uint32_t QtWindowGlobalPointer::pressedMouseButtons() {
    return buttons_.load();
}

uint64_t QtWindowGlobalPointer::modifierFlags() {
    return modifiers_.load();
}

std::unique_ptr<GlobalMonitorToken> QtWindowGlobalPointer::addLeftMouseUpMonitor(
    std::function<void()> handler) {
    uint64_t id = 0;
    {
        std::lock_guard lock(monitorLock_);
        id = nextMonitorID_++;
        monitors_[id] = std::move(handler);
    }
    std::weak_ptr<QtWindowGlobalPointer> weak = weak_from_this();
    return std::make_unique<Token>([weak, id] {
        if (auto self = weak.lock()) self->removeMonitor(id);
    });
}

void QtWindowGlobalPointer::removeMonitor(uint64_t id) {
    std::lock_guard lock(monitorLock_);
    monitors_.erase(id);
}

void QtWindowGlobalPointer::notifyLeftUp() {
    // Held while the handlers run: once a token is gone, its handler is never called again.
    std::lock_guard lock(monitorLock_);
    for (const auto& [id, handler] : monitors_) handler();
}

bool QtWindowGlobalPointer::eventFilter(QObject* watched, QEvent* event) {
    // Each input event reaches its window first and then the widgets in it: the window's copy
    // counts once.
    if (!watched->isWindowType()) return false;
    switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            {
                std::lock_guard lock(mutex_);
                location_ = {mouse->globalPosition().x(), mouse->globalPosition().y()};
            }
            buttons_.store(buttonMask(mouse->buttons()));
            if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton)
                notifyLeftUp();
            break;
        }
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            // Wayland's keyboard numbers keys and modifier bits as X does.
            const auto* key = static_cast<QKeyEvent*>(event);
            modifiers_.store(modifierFlagsAfterX11KeyEvent(key->nativeModifiers(), key->nativeScanCode(),
                                                           event->type() == QEvent::KeyPress));
            break;
        }
        default:
            break;
    }
    return false;
}

}  // namespace kavro::platform
