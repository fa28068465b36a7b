// What the controlled video controller remembers while it recovers one
// pipeline: the pending reconnect, first-frame watchdog and login-window
// fallback, and the counters of its attempts. Every start and stop forgets it
// all at once; main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "base/Executor.h"

namespace kavro {

struct ControlledVideoRecoveryState {
    std::optional<TimerHandle> reconnectTask;
    std::optional<TimerHandle> firstFrameWatchdogTask;
    std::optional<TimerHandle> loginWindowCaptureFallbackTask;
    int64_t reconnectAttempt = 0;
    bool loginWindowUsingLegacyCapture = false;
    int64_t loginWindowLegacyRestartCount = 0;
    bool protectAutomaticRecoveryFromDuplicateRequest = false;

    static void cancel(std::optional<TimerHandle>& task) {
        if (task) task->cancel();
        task.reset();
    }

    void reset() {
        cancel(reconnectTask);
        cancel(firstFrameWatchdogTask);
        cancel(loginWindowCaptureFallbackTask);
        reconnectAttempt = 0;
        loginWindowUsingLegacyCapture = false;
        loginWindowLegacyRestartCount = 0;
        protectAutomaticRecoveryFromDuplicateRequest = false;
    }
};

}  // namespace kavro
