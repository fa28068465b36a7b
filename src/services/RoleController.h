// What the controllers of the background roles share: made only as a
// std::shared_ptr (their timers hold them weakly), given their start-up record
// and their dependencies once, measuring on the dependencies' executor's clock
// and ending the process at most once, with status 0. Main thread only.
#pragma once

#include <memory>
#include <utility>

#include "base/Executor.h"

namespace kavro {

// Dependencies: an `executor` (std::shared_ptr<Executor>) and an
// `exitProcess(int status)` that nothing runs after. A controller that ticks
// has a `tick(const std::string& reason)`.
template <typename Controller, typename Configuration, typename Dependencies>
class RoleController : public std::enable_shared_from_this<Controller> {
  public:
    static std::shared_ptr<Controller> create(Configuration configuration, Dependencies dependencies) {
        return std::shared_ptr<Controller>(new Controller(std::move(configuration), std::move(dependencies)));
    }

    bool hasExited() const { return exited_; }

  protected:
    RoleController(Configuration configuration, Dependencies dependencies)
        : configuration_(std::move(configuration)), dependencies_(std::move(dependencies)) {}

    double now() const { return dependencies_.executor->clock().uptime(); }

    // The controller's tick("timer") every `seconds` from now on, while the
    // controller lives and until it exits.
    void startTicking(double seconds) {
        std::weak_ptr<Controller> weak = this->weak_from_this();
        timer_ = dependencies_.executor->postRepeating(seconds, [weak] {
            if (auto controller = weak.lock()) controller->tick("timer");
        });
    }

    // Stops the tick and ends the process; later calls only stop the tick.
    void exit() {
        timer_.cancel();
        if (exited_) return;
        exited_ = true;
        dependencies_.exitProcess(0);
    }

    const Configuration configuration_;
    Dependencies dependencies_;
    TimerHandle timer_;
    bool exited_ = false;
};

}  // namespace kavro
