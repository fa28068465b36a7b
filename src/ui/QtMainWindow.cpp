#include "ui/QtMainWindow.h"

#include <QCloseEvent>

#include "ui/WindowCoordinator.h"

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

}  // namespace kavro
