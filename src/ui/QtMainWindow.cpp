#include "ui/QtMainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <cmath>

namespace kavro {

KavroMainWindow::KavroMainWindow() {
    setObjectName(mainWindowIdentifier);
    setWindowTitle("Kavro");
    resize(816, 459);
}

void KavroMainWindow::closeEvent(QCloseEvent* event) {
    if (!delegate_.shouldClose || delegate_.shouldClose()) {
        event->accept();
        return;
    }
    event->ignore();
}

void KavroMainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const bool fullScreen = isFullScreen();
    if (fullScreen == wasFullScreen_) return;
    wasFullScreen_ = fullScreen;
    if (delegate_.fullScreenChanged) delegate_.fullScreenChanged(fullScreen);
}

bool KavroMainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    const QEvent::Type type = event->type();
    if (type == QEvent::ScreenChangeInternal && delegate_.screenChanged) delegate_.screenChanged();
    // Qt reports a change of pixel density with no event of its own here; it shows on these.
    if (type == QEvent::ScreenChangeInternal || type == QEvent::Show || type == QEvent::Resize) {
        const double ratio = devicePixelRatioF();
        if (ratio != lastPixelRatio_) {
            const bool known = lastPixelRatio_ > 0;
            lastPixelRatio_ = ratio;
            if (known && delegate_.backingPropertiesChanged) delegate_.backingPropertiesChanged();
        }
    }
    return handled;
}

ScreenDescription describeScreen(const QScreen& screen) {
    ScreenDescription description;
    const QRect frame = screen.geometry();
    const QRect visible = screen.availableGeometry();
    description.frame = {double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height())};
    description.visibleFrame = {double(visible.x()), double(visible.y()), double(visible.width()),
                                double(visible.height())};
    description.backingScaleFactor = screen.devicePixelRatio();
    // The X server drives the output at this many pixels; Qt reports points times the ratio.
    description.modePixelSize = Size{std::round(frame.width() * screen.devicePixelRatio()),
                                     std::round(frame.height() * screen.devicePixelRatio())};
    return description;
}

void QtCoordinatedWindow::configureAppearance(Size minimumSize) {
    if (!window_) return;
    window_->setObjectName(mainWindowIdentifier);
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    const Qt::WindowFlags wanted = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                   Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                                   Qt::WindowMaximizeButtonHint | Qt::WindowFullscreenButtonHint;
    // Changing the flags recreates the native window, so only when they differ.
    if ((window_->windowFlags() & wanted) != wanted) window_->setWindowFlags(window_->windowFlags() | wanted);
    const QSize minimum(int(minimumSize.width), int(minimumSize.height));
    if (window_->minimumSize() != minimum) window_->setMinimumSize(minimum);
    if (window_->palette().color(QPalette::Window) != Qt::black) {
        QPalette palette = window_->palette();
        palette.setColor(QPalette::Window, Qt::black);
        window_->setPalette(palette);
        window_->setAutoFillBackground(true);
    }
}

std::string QtCoordinatedWindow::title() const {
    return window_ ? window_->windowTitle().toStdString() : std::string();
}

void QtCoordinatedWindow::setTitle(const std::string& title) {
    if (window_) window_->setWindowTitle(QString::fromStdString(title));
}

std::optional<ScreenDescription> QtCoordinatedWindow::screen() const {
    const QScreen* screen = window_ ? window_->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return describeScreen(*screen);
}

void QtCoordinatedWindow::setFrame(const Rect& frame) {
    if (!window_) return;
    window_->setGeometry(int(std::lround(frame.x)), int(std::lround(frame.y)), int(std::lround(frame.width)),
                         int(std::lround(frame.height)));
}

bool QtCoordinatedWindow::isVisible() const {
    return window_ && window_->isVisible();
}

bool QtCoordinatedWindow::isMiniaturized() const {
    return window_ && window_->isMinimized();
}

bool QtCoordinatedWindow::isKey() const {
    return window_ && window_->isActiveWindow();
}

void QtCoordinatedWindow::deminiaturize() {
    if (window_) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
}

void QtCoordinatedWindow::orderOut() {
    if (window_) window_->hide();
}

void QtCoordinatedWindow::orderFrontAndMakeKey() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void QtCoordinatedWindow::toggleFullScreen() {
    if (!window_) return;
    if (window_->isFullScreen()) {
        window_->showNormal();
    } else {
        window_->showFullScreen();
    }
}

void QtApplicationPresence::activateIgnoringOtherApps() {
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
