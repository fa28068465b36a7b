// Where work runs. An executor runs posted tasks one after another (serial
// executors) or on a small pool; timers are cancellable handles. The process's
// main-thread executor is reached through mainExecutor().
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/Clock.h"

namespace kavro {

using Task = std::function<void()>;

// Cancelling is idempotent. A timer cancelled on its executor's own thread never
// runs afterwards; from another thread it may already be running.
class TimerHandle {
  public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

    void cancel() {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return !cancelled_ || cancelled_->load(); }
    // True while the handle refers to a timer that was not cancelled (it may have fired).
    bool isValid() const { return cancelled_ && !cancelled_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Executors that take repeating timers are held by a std::shared_ptr: a timer
// reaches its executor only through a weak reference.
class Executor : public std::enable_shared_from_this<Executor> {
  public:
    virtual ~Executor() = default;

    virtual void post(Task task) = 0;
    virtual TimerHandle postAfter(double seconds, Task task) = 0;
    virtual bool isCurrent() const = 0;
    // The clock that postAfter measures against.
    virtual const Clock& clock() const { return systemClock(); }

    // Runs task every intervalSeconds (first run after one interval) until cancelled
    // or until the executor is gone (a task may release the last reference to it).
    // Throws std::logic_error on an executor that no std::shared_ptr owns.
    TimerHandle postRepeating(double intervalSeconds, Task task);
};

// The executor of the process's main thread (run loop, UI loop, or a test's manual executor).
Executor& mainExecutor();
std::shared_ptr<Executor> mainExecutorPtr();

// A completion for another queue that continues `body` on the main thread
// while `target` still exists.
template <typename Result, typename Target>
std::function<void(const Result&)> continueOnMain(std::weak_ptr<Target> target,
                                                  std::function<void(Target&, const Result&)> body) {
    return [target = std::move(target), body = std::move(body)](const Result& result) {
        mainExecutor().post([target, body, result] {
            if (auto self = target.lock()) body(*self, result);
        });
    };
}
void setMainExecutor(std::shared_ptr<Executor> executor);

// True on the thread that entered main().
bool isMainThread();

}  // namespace kavro
