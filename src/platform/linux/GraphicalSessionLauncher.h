// Opens an application in the user's graphical session: the executable starts
// in a session of its own with the caller's environment, the request's
// additions, and the X display and authority of the user's session at the
// console when the caller has none of its own. A thread of the launcher
// reaps the process when it ends, so nothing is left behind.
#pragma once

#include "platform/ApplicationLauncher.h"

namespace kavro::platform {

class GraphicalSessionLauncher final : public ApplicationLauncher {
  public:
    bool hasGraphicalSession() const override;
    void open(const ApplicationLaunchRequest& request,
              std::function<void(std::optional<int32_t> pid, const std::string& error)> completion) override;
};

}  // namespace kavro::platform
