// Virtual time for tests: tasks run only inside advance()/runPending()/runOne(), in due
// order (posting order for equal times), and the clock moves to each task's
// due time before it runs. Services with queues of their own may post from
// their threads; what they post runs on the test's thread like the rest.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/TaskHeap.h"

namespace kavro::test {

class ManualClock final : public Clock {
  public:
    explicit ManualClock(double uptime = 1000.0) : uptime_(uptime) {}
    double uptime() const override { return uptime_.load(); }
    WallTime now() const override {
        return wallOrigin_ +
               std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(uptime_.load()));
    }
    void set(double uptime) { uptime_.store(uptime); }
    void advance(double seconds) { uptime_.store(uptime_.load() + seconds); }
    void setWallOrigin(WallTime origin) { wallOrigin_ = origin; }

  private:
    std::atomic<double> uptime_;
    // 2026-08-25T00:00:00Z minus the initial uptime keeps wall times readable.
    WallTime wallOrigin_ = WallTime(std::chrono::seconds(1787616000 - 1000));
};

class ManualExecutor final : public Executor {
  public:
    ManualExecutor() : clock_(std::make_shared<ManualClock>()) {}
    explicit ManualExecutor(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    void post(Task task) override {
        std::lock_guard lock(mutex_);
        heap_.push(clock_->uptime(), std::move(task));
    }
    TimerHandle postAfter(double seconds, Task task) override {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        heap_.push(clock_->uptime() + (seconds > 0 ? seconds : 0), std::move(task), cancelled);
        return TimerHandle(cancelled);
    }
    bool isCurrent() const override { return true; }
    const Clock& clock() const override { return *clock_; }

    // Runs everything due within the next `seconds`, then leaves the clock there.
    void advance(double seconds) {
        const double target = clock_->uptime() + seconds;
        for (;;) {
            std::optional<TaskHeap::Entry> entry;
            {
                std::lock_guard lock(mutex_);
                const auto due = heap_.nextDue();
                if (!due || *due > target) break;
                entry = heap_.popDue(*due);
            }
            if (entry->due > clock_->uptime()) clock_->set(entry->due);
            if (TaskHeap::isLive(*entry)) entry->task();
        }
        if (target > clock_->uptime()) clock_->set(target);
    }
    void runPending() { advance(0); }
    // Runs the first task due now, if any; whether there was one.
    bool runOne() {
        std::optional<TaskHeap::Entry> entry;
        {
            std::lock_guard lock(mutex_);
            const auto due = heap_.nextDue();
            if (!due || *due > clock_->uptime()) return false;
            entry = heap_.popDue(*due);
        }
        if (TaskHeap::isLive(*entry)) entry->task();
        return true;
    }
    size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return heap_.size();
    }
    ManualClock& manualClock() { return *clock_; }

  private:
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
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
