// The main-thread executor of the desktop application: tasks and timers run
// in the Qt event loop of the application object. post and postAfter are
// callable from any thread; a timer is started on the main thread.
#pragma once

#include "base/Executor.h"

namespace kavro {

class QtMainExecutor final : public Executor {
  public:
    // Needs the QApplication to exist.
    QtMainExecutor();

    void post(Task task) override;
    TimerHandle postAfter(double seconds, Task task) override;
    bool isCurrent() const override;
};

}  // namespace kavro
