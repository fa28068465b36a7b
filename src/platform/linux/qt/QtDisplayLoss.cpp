#include "platform/linux/qt/QtDisplayLoss.h"

#include <QtGui/qguiapplication_platform.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

// After Qt's headers: Xlib's macros would rewrite their names.
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11DisplayLoss.h"

namespace kavro::platform {

namespace {

// The start of Qt's warnings just before it ends the process for a broken X connection.
constexpr const char* brokenConnectionWarning = "The X11 connection broke";

QtMessageHandler previousHandler = nullptr;
std::atomic<bool> connectionLost{false};

bool onMainThread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
    if (!message.startsWith(QLatin1String(brokenConnectionWarning))) return;
    connectionLost = true;
    reportX11DisplayLost("Qt: " + message.toStdString());
    if (onMainThread()) return;
    // Returning would let Qt call exit() here while the main thread runs on.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void guardQtDisplayConnection() {
    static std::once_flag once;
    std::call_once(once, [] { previousHandler = qInstallMessageHandler(onQtMessage); });
    Display* display = nullptr;
    if (auto* application = qGuiApp) {
        if (auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>())
            display = x11->display();
    }
    X11Connection::surviveServerLoss(display);
}

bool qtDisplayConnectionLost() {
    return connectionLost.load();
}

}  // namespace kavro::platform
