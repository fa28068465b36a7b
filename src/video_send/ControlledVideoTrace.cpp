#include "video_send/ControlledVideoTrace.h"

#include <algorithm>

#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

void ControlledVideoTrace::arm(const std::string& reason, double durationSeconds) {
    reason_ = reason;
    deadlineUptime_ =
        std::max(deadlineUptime_, mainExecutor().clock().uptime() + std::max(durationSeconds, 1.0));
    if (!timer_) {
        std::weak_ptr<ControlledVideoTrace> weak = weak_from_this();
        timer_ = mainExecutor().postRepeating(0.5, [weak] {
            mainExecutor().post([weak] {
                if (auto self = weak.lock()) self->tick();
            });
        });
    }
    if (auto summary = summary_()) {
        logInfo("VIDEO][TRACE", "event=armed duration_s=" + formatFixed(durationSeconds, 1) + " " + *summary);
    }
}

void ControlledVideoTrace::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
    deadlineUptime_ = 0;
}

void ControlledVideoTrace::tick() {
    if (!timer_) return;
    auto summary = summary_();
    if (!summary) {
        timer_->cancel();
        timer_.reset();
        return;
    }
    const double uptime = mainExecutor().clock().uptime();
    if (uptime <= deadlineUptime_) {
        ++sequence_;
        const auto remaining = static_cast<int64_t>(std::max(deadlineUptime_ - uptime, 0.0) * 1000);
        logInfo("VIDEO][TRACE", "event=tick seq=" + std::to_string(sequence_) +
                                    " remaining_ms=" + std::to_string(remaining) + " " + *summary);
        return;
    }
    logInfo("VIDEO][TRACE", "event=burst-complete " + *summary);
    stop();
}

}  // namespace kavro
