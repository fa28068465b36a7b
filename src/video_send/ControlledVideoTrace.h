// Time-limited trace bursts of the controlled video controller: once armed,
// the controller's one-line summary is logged every 0.5 s until the latest
// deadline, or until no pipeline is active. Owned by the controller; main
// thread only; its timer holds it weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"

namespace kavro {

class ControlledVideoTrace : public std::enable_shared_from_this<ControlledVideoTrace> {
  public:
    // The summary of the active pipeline; none when no pipeline is active.
    using Summary = std::function<std::optional<std::string>()>;

    explicit ControlledVideoTrace(Summary summary) : summary_(std::move(summary)) {}

    // Extends the burst to at least `durationSeconds` (one second at least) from now.
    void arm(const std::string& reason, double durationSeconds);
    void stop();

    bool isRunning() const { return timer_.has_value(); }
    double deadlineUptime() const { return deadlineUptime_; }
    const std::string& reason() const { return reason_; }

  private:
    void tick();

    Summary summary_;
    std::optional<TimerHandle> timer_;
    double deadlineUptime_ = 0;
    std::string reason_ = "-";
    uint64_t sequence_ = 0;
};

}  // namespace kavro
