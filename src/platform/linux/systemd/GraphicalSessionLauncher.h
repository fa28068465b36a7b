// Opens an application in the user's graphical session: the executable starts
// in a session of its own with the caller's environment, the request's
// additions, and the X display and authority of the user's session at the
// console when the caller has none of its own. A thread of the launcher
// reaps the process when it ends, so nothing is left behind.
#pragma once

#include <memory>

#include "platform/ApplicationLauncher.h"
#include "platform/UserAccounts.h"

namespace kavro::platform {

class GraphicalSessionLauncher final : public ApplicationLauncher {
  public:
    explicit GraphicalSessionLauncher(std::shared_ptr<const ConsoleSessionSource> consoleSession);
    bool hasGraphicalSession() const override;
    void open(const ApplicationLaunchRequest& request,
              std::function<void(std::optional<int32_t> pid, const std::string& error)> completion) override;

  private:
    std::shared_ptr<const ConsoleSessionSource> consoleSession_;
};

}  // namespace kavro::platform
