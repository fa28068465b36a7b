#include "runtime/LogQueueBound.h"

#include <utility>

namespace kavro {

std::optional<uint64_t> LogQueueBound::admit(size_t bytes) {
    std::lock_guard lock(mutex_);
    if (pendingLines_ > 0 && (pendingLines_ >= capacityLines_ || pendingBytes_ + bytes > capacityBytes_)) {
        droppedLines_ += 1;
        return std::nullopt;
    }
    pendingLines_ += 1;
    pendingBytes_ += bytes;
    return std::exchange(droppedLines_, 0);
}

void LogQueueBound::release(size_t bytes) {
    std::lock_guard lock(mutex_);
    pendingLines_ -= 1;
    pendingBytes_ -= bytes;
}

void LogQueueBound::carry(uint64_t dropped) {
    std::lock_guard lock(mutex_);
    droppedLines_ += dropped;
}

void LogQueueBound::forgetDropped() {
    std::lock_guard lock(mutex_);
    droppedLines_ = 0;
}

std::string withDroppedCount(std::string message, uint64_t dropped) {
    if (dropped > 0) message += " log_dropped=" + std::to_string(dropped);
    return message;
}

}  // namespace kavro
