// The periodic health report of the desktop application; main thread only.
// While started it writes a report every 30 s (5 s in diagnostic mode) on its
// executor: "DIAG" log lines for the state, session transitions and video
// progress, and the result as the store's `diagnostics`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/RuntimeSnapshot.h"
#include "runtime/RuntimeStore.h"

namespace kavro {

struct DisplayPixelSize {
    int64_t width = 0;
    int64_t height = 0;
};

// The pixel size of the screen the application shows on, or none without a screen.
using LocalDisplaySizeProvider = std::function<std::optional<DisplayPixelSize>()>;

class DiagnosticsController {
  public:
    // No executor: the main executor. Without a provider the local size is written "-".
    explicit DiagnosticsController(std::shared_ptr<RuntimeStore> runtimeStore,
                                   std::shared_ptr<Executor> executor = nullptr,
                                   LocalDisplaySizeProvider localDisplaySize = nullptr);
    ~DiagnosticsController();
    DiagnosticsController(const DiagnosticsController&) = delete;
    DiagnosticsController& operator=(const DiagnosticsController&) = delete;

    // Does nothing while already started.
    void start();
    void writeReport(const std::string& reason);
    // Writes a "stop" report, also when never started.
    void stop();

    bool isStarted() const { return timer_.has_value(); }
    uint64_t reportCount() const { return reportCount_; }
    WallTime startDate() const { return startDate_; }

  private:
    void logVideoProgress(const RuntimeSnapshot& snapshot, const std::string& sizes);

    std::shared_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<Executor> executor_;
    LocalDisplaySizeProvider localDisplaySize_;
    WallTime startDate_;
    // Intervals run on the monotonic clock, so a wall-clock step cannot skew them.
    double startUptime_;
    std::optional<TimerHandle> timer_;
    uint64_t reportCount_ = 0;
    SessionState lastSession_ = SessionState::idle;
    SessionGeneration lastGeneration_;
    uint64_t lastVideoFrames_ = 0;
    double lastVideoSampleUptime_;
    // Timer jobs hold this weakly: a report never runs after destruction.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The warning tokens of a snapshot, in report order.
std::vector<std::string> diagnosticWarningTokens(const RuntimeSnapshot& snapshot);

}  // namespace kavro
