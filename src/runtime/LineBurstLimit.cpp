#include "runtime/LineBurstLimit.h"

#include <utility>

namespace kavro {

std::optional<uint64_t> LineBurstLimit::admit(double now) {
    std::lock_guard lock(mutex_);
    if (!windowStart_ || now - *windowStart_ >= windowSeconds_) {
        windowStart_ = now;
        linesInWindow_ = 0;
    }
    if (linesInWindow_ >= linesPerWindow_) {
        held_ += 1;
        return std::nullopt;
    }
    linesInWindow_ += 1;
    return std::exchange(held_, 0);
}

std::string withSuppressedCount(std::string message, uint64_t held) {
    if (held > 0) message += " suppressed=" + std::to_string(held);
    return message;
}

}  // namespace kavro
