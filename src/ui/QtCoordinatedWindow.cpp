#include "ui/QtCoordinatedWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "platform/linux/x11/X11WindowActivation.h"

namespace kavro {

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

bool QtCoordinatedWindow::isMinimized() const {
    return window_ && window_->isMinimized();
}

bool QtCoordinatedWindow::isActive() const {
    return window_ && window_->isActiveWindow();
}

void QtCoordinatedWindow::unminimize() {
    if (window_) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
}

void QtCoordinatedWindow::hide() {
    if (window_) window_->hide();
}

void QtCoordinatedWindow::showRaisedAndActive(const platform::ActivationData& activation) {
    if (!window_) return;
    window_->show();
    window_->raise();
    const QString system = QGuiApplication::platformName();
    if (system == QLatin1String("xcb") && !activation.startupID.empty()) {
        // The window manager sees a window that was hidden mapped before it is asked to activate it.
        QGuiApplication::sync();
        if (platform::activateX11Window(window_->winId(), activation.startupID)) return;
    }
    if (system == QLatin1String("wayland") && !activation.activationToken.empty() &&
        window_->windowHandle()) {
        // Qt's xdg-shell takes the token the launcher gave from there, once, at the next request.
        qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(activation.activationToken));
        window_->windowHandle()->requestActivate();
        return;
    }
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

}  // namespace kavro
