#include "ui/QtMainExecutor.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <cmath>

namespace kavro {

QtMainExecutor::QtMainExecutor() = default;

void QtMainExecutor::post(Task task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

TimerHandle QtMainExecutor::postAfter(double seconds, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const int milliseconds = seconds > 0 ? static_cast<int>(std::ceil(seconds * 1000.0)) : 0;
    post([cancelled, milliseconds, task = std::move(task)]() mutable {
        if (cancelled->load()) return;
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, QCoreApplication::instance(),
                           [cancelled, task = std::move(task)] {
                               if (!cancelled->load()) task();
                           });
    });
    return TimerHandle(cancelled);
}

bool QtMainExecutor::isCurrent() const {
    auto* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

}  // namespace kavro
