// Ordered store of pending tasks for the executors: earliest due first, then
// in posting order. Not synchronised; its owner holds a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

#include "base/Executor.h"

namespace kavro {

class TaskHeap {
  public:
    struct Entry {
        double due = 0;
        uint64_t sequence = 0;
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;  // null for plain posts
    };

    void push(double due, Task task, std::shared_ptr<std::atomic<bool>> cancelled = nullptr) {
        heap_.push(Entry{due, next_++, std::move(task), std::move(cancelled)});
    }
    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    std::optional<double> nextDue() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.top().due;
    }
    // Takes the earliest entry when it is due at `now`.
    std::optional<Entry> popDue(double now) {
        if (heap_.empty() || heap_.top().due > now) return std::nullopt;
        Entry entry = std::move(const_cast<Entry&>(heap_.top()));
        heap_.pop();
        return entry;
    }
    void clear() { heap_ = {}; }

    static bool isLive(const Entry& entry) { return !entry.cancelled || !entry.cancelled->load(); }

  private:
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.due != b.due) return a.due > b.due;
            return a.sequence > b.sequence;
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
    uint64_t next_ = 0;
};

}  // namespace kavro
