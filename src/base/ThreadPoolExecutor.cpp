#include "base/ThreadPoolExecutor.h"

#include <pthread.h>

#include <chrono>
#include <future>

namespace kavro {

namespace {
thread_local const void* currentPoolState = nullptr;
}

void setCurrentThreadName(const std::string& label) {
    std::string name = label;
    if (name.rfind("com.", 0) == 0) name = name.substr(4);
    if (name.size() > 15) name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
}

ThreadPoolExecutor::ThreadPoolExecutor(std::string label, int threadCount)
    : label_(label), state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    if (threadCount < 1) threadCount = 1;
    threads_.reserve(threadCount);
    for (int i = 0; i < threadCount; ++i) {
        threads_.emplace_back([state = state_] { workerLoop(state); });
    }
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    stop();
}

void ThreadPoolExecutor::post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->heap.push(systemClock().uptime(), std::move(task));
    }
    state_->wake.notify_one();
}

TimerHandle ThreadPoolExecutor::postAfter(double seconds, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            cancelled->store(true);
            return TimerHandle(cancelled);
        }
        state_->heap.push(systemClock().uptime() + (seconds > 0 ? seconds : 0), std::move(task), cancelled);
    }
    // Every worker may be sleeping until a later deadline.
    state_->wake.notify_all();
    return TimerHandle(cancelled);
}

bool ThreadPoolExecutor::isCurrent() const {
    return currentPoolState == state_.get();
}

bool ThreadPoolExecutor::sync(Task task) {
    if (isCurrent()) {
        task();
        return true;
    }
    auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> done = packaged->get_future();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return false;
        state_->heap.push(systemClock().uptime(), [packaged] { (*packaged)(); });
    }
    state_->wake.notify_one();
    packaged.reset();  // the queue holds the only reference: dropping it breaks the promise
    try {
        done.get();
        return true;
    } catch (const std::future_error&) {
        return false;  // dropped by stop() before it ran
    }
}

bool ThreadPoolExecutor::drainWithin(double seconds) {
    if (isCurrent()) return true;
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> done = promise->get_future();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return false;
        state_->heap.push(systemClock().uptime(), [promise] { promise->set_value(); });
    }
    state_->wake.notify_one();
    return done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

void ThreadPoolExecutor::stop() {
    TaskHeap dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        std::swap(dropped, state_->heap);
    }
    state_->wake.notify_all();
    dropped.clear();  // outside the lock: destroying tasks may release objects that post again
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // stopped from one of its own tasks
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

bool ThreadPoolExecutor::isStopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopping;
}

size_t ThreadPoolExecutor::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->heap.size();
}

void ThreadPoolExecutor::workerLoop(std::shared_ptr<State> state) {
    setCurrentThreadName(state->label);
    currentPoolState = state.get();
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        double now = systemClock().uptime();
        if (auto entry = state->heap.popDue(now)) {
            lock.unlock();
            if (TaskHeap::isLive(*entry)) entry->task();
            entry.reset();
            lock.lock();
            continue;
        }
        if (auto due = state->heap.nextDue()) {
            state->wake.wait_for(lock, std::chrono::duration<double>(*due - now));
        } else {
            state->wake.wait(lock);
        }
    }
    currentPoolState = nullptr;
}

}  // namespace kavro
