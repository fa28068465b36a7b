#include "ui/QtApplicationPresence.h"

#include <QApplication>
#include <QWindow>

namespace kavro {

void QtApplicationPresence::requestActivate() {
    if (adapter_ && adapter_->window()) {
        QWindow* handle = adapter_->window()->windowHandle();
        if (handle) handle->requestActivate();
    }
}

bool QtApplicationPresence::isActive() const {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

int QtApplicationPresence::windowCount() const {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isWindow() && widget->windowType() != Qt::Popup && widget->windowType() != Qt::ToolTip)
            ++count;
    }
    return count;
}

std::shared_ptr<CoordinatedWindow> QtApplicationPresence::adapterFor(QMainWindow* window) {
    if (!window) return nullptr;
    if (!adapter_ || adapter_->window() != window) adapter_ = std::make_shared<QtCoordinatedWindow>(window);
    return adapter_;
}

std::shared_ptr<CoordinatedWindow> QtApplicationPresence::findMainWindow() {
    QMainWindow* other = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        if (!window) continue;
        if (window->objectName() == mainWindowIdentifier) return adapterFor(window);
        if (!other) other = window;
    }
    return adapterFor(other);
}

}  // namespace kavro
