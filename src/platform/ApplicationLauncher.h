// Opens the desktop application as a new instance in the user's graphical
// session, as the session's application launcher would: a process of its own
// (not one this caller waits for), with the given arguments and extra
// environment, on the session's display. The completion says how it went.
// Any thread. The Linux implementation starts the executable in a session of
// its own with DISPLAY and XAUTHORITY of the user's graphical session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::platform {

struct ApplicationLaunchRequest {
    std::string executablePath;
    std::vector<std::string> arguments;  // after the executable
    std::map<std::string, std::string> environment;
};

class ApplicationLauncher {
  public:
    virtual ~ApplicationLauncher() = default;
    // Whether the user has a graphical session to open an application into.
    virtual bool hasGraphicalSession() const = 0;
    // The completion runs once, on any thread, with the new process's id or the error's description.
    virtual void open(
        const ApplicationLaunchRequest& request,
        std::function<void(std::optional<int32_t> pid, const std::string& error)> completion) = 0;
};

}  // namespace kavro::platform
