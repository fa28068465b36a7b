#include "base/Executor.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace kavro {

namespace {

struct RepeatState {
    std::weak_ptr<Executor> executor;
    double interval;
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

void scheduleNext(const std::shared_ptr<RepeatState>& state) {
    // Gone with its last owner (possibly released by the task just run): the timer ends there.
    const auto executor = state->executor.lock();
    if (!executor) return;
    executor->postAfter(state->interval, [state] {
        if (state->cancelled->load()) return;
        state->task();
        if (!state->cancelled->load()) scheduleNext(state);
    });
}

std::mutex mainMutex;
std::shared_ptr<Executor> mainInstance;

}  // namespace

TimerHandle Executor::postRepeating(double intervalSeconds, Task task) {
    std::weak_ptr<Executor> owner = weak_from_this();
    if (owner.expired()) throw std::logic_error("postRepeating needs an executor owned by a std::shared_ptr");
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<RepeatState>(
        RepeatState{std::move(owner), intervalSeconds, std::move(task), cancelled});
    scheduleNext(state);
    return TimerHandle(cancelled);
}

Executor& mainExecutor() {
    auto executor = mainExecutorPtr();
    if (!executor) {
        std::fputs("kavro: no main executor installed\n", stderr);
        std::abort();
    }
    return *executor;  // the installed executor lives until replaced
}

std::shared_ptr<Executor> mainExecutorPtr() {
    std::lock_guard lock(mainMutex);
    return mainInstance;
}

void setMainExecutor(std::shared_ptr<Executor> executor) {
    std::lock_guard lock(mainMutex);
    mainInstance = std::move(executor);
}

bool isMainThread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

}  // namespace kavro
