// Virtual time for tests: tasks run only inside advance()/runPending(), in due
// order (posting order for equal times), and the clock moves to each task's
// due time before it runs.
#pragma once

#include <memory>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/TaskHeap.h"

namespace kavro::test {

class ManualClock final : public Clock {
  public:
    explicit ManualClock(double uptime = 1000.0) : uptime_(uptime) {}
    double uptime() const override { return uptime_; }
    WallTime now() const override {
        return wallOrigin_ +
               std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(uptime_));
    }
    void set(double uptime) { uptime_ = uptime; }
    void advance(double seconds) { uptime_ += seconds; }
    void setWallOrigin(WallTime origin) { wallOrigin_ = origin; }

  private:
    double uptime_;
    // 2026-08-25T00:00:00Z minus the initial uptime keeps wall times readable.
    WallTime wallOrigin_ = WallTime(std::chrono::seconds(1787616000 - 1000));
};

class ManualExecutor final : public Executor {
  public:
    ManualExecutor() : clock_(std::make_shared<ManualClock>()) {}
    explicit ManualExecutor(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    void post(Task task) override { heap_.push(clock_->uptime(), std::move(task)); }
    TimerHandle postAfter(double seconds, Task task) override {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        heap_.push(clock_->uptime() + (seconds > 0 ? seconds : 0), std::move(task), cancelled);
        return TimerHandle(cancelled);
    }
    bool isCurrent() const override { return true; }
    const Clock& clock() const override { return *clock_; }

    // Runs everything due within the next `seconds`, then leaves the clock there.
    void advance(double seconds) {
        const double target = clock_->uptime() + seconds;
        while (auto due = heap_.nextDue()) {
            if (*due > target) break;
            auto entry = heap_.popDue(*due);
            if (*due > clock_->uptime()) clock_->set(*due);
            if (TaskHeap::isLive(*entry)) entry->task();
        }
        if (target > clock_->uptime()) clock_->set(target);
    }
    void runPending() { advance(0); }
    size_t pendingCount() const { return heap_.size(); }
    ManualClock& manualClock() { return *clock_; }

  private:
    std::shared_ptr<ManualClock> clock_;
    TaskHeap heap_;
};

// Installs a ManualExecutor as the main executor for the lifetime of the guard.
class ScopedManualMainExecutor {
  public:
    ScopedManualMainExecutor() : executor_(std::make_shared<ManualExecutor>()) {
        previous_ = mainExecutorPtr();
        setMainExecutor(executor_);
    }
    ~ScopedManualMainExecutor() { setMainExecutor(previous_); }
    ManualExecutor& operator*() { return *executor_; }
    ManualExecutor* operator->() { return executor_.get(); }
    std::shared_ptr<ManualExecutor> shared() { return executor_; }

  private:
    std::shared_ptr<ManualExecutor> executor_;
    std::shared_ptr<Executor> previous_;
};

}  // namespace kavro::test
