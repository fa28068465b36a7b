// What a callback on another thread hands a test, gathered in arrival order;
// the test waits (with a bound) until the items so far satisfy a predicate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kavro::test {

template <typename T>
class Inbox {
  public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    // Waits up to the bound until `predicate(items)` holds; returns whether it did.
    template <typename Predicate>
    bool waitFor(std::chrono::milliseconds bound, Predicate predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return predicate(items_); });
    }
    std::vector<T> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace kavro::test
