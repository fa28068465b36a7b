// The main thread's executor for the roles without a user interface. run()
// serves posted tasks and timers on the calling thread until quit() or until
// SIGTERM, SIGINT or SIGUSR1 arrives (the signal handler runs on this loop,
// then the loop ends unless the handler says otherwise).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "base/Executor.h"
#include "base/TaskHeap.h"

namespace kavro {

class RunLoop final : public Executor {
  public:
    RunLoop();
    ~RunLoop() override;

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Blocks SIGTERM, SIGINT and SIGUSR1 in the calling thread so that every thread created
    // later inherits the mask and only the run loop receives them. Call first in main().
    static void blockTerminationSignals();

    void post(Task task) override;
    TimerHandle postAfter(double seconds, Task task) override;
    bool isCurrent() const override;

    // Called on the loop with the signal number; return true to keep running.
    void setSignalHandler(std::function<bool(int)> handler);

    // Returns the signal that ended the loop, or 0 after quit().
    int run();
    void quit();

  private:
    void wakeUp();

    std::mutex mutex_;
    TaskHeap heap_;
    bool quitRequested_ = false;
    std::function<bool(int)> signalHandler_;
    int wakeFd_ = -1;
    int signalFd_ = -1;
    std::atomic<const void*> runningThread_{nullptr};
};

}  // namespace kavro
