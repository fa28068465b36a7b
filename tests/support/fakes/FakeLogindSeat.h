// logind's seat and session files for seat0, as a test wants them, in a
// folder of its own that stands in for /run/systemd in a child's private mount
// namespace: whoever reads logind's files there (sd-login included) sees the
// session this object last wrote, or nobody at the console.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

struct FakeLogindSession {
    uint32_t uid = 0;
    std::string sessionClass = "user";  // "greeter" for the login screen
    std::string display;                // ":7"; empty: none
    pid_t leader = 0;                   // 0: none
};

class FakeLogindSeat {
  public:
    // The folder that stands for /run/systemd; nobody at the console until show() is called.
    explicit FakeLogindSeat(std::string folder);

    const std::string& folder() const { return folder_; }
    // The active session of seat0 ("c7"), or nobody at the console.
    void show(const std::optional<FakeLogindSession>& session) const;
    std::vector<std::string> command(const std::vector<std::string>& inner) const {
        return withLogindFolder(folder_, inner);
    }

    // A command run with `folder` bound over /run/systemd in a mount namespace of its own
    // (where the host has no /run/systemd, an empty /run of its own gets one).
    static std::vector<std::string> withLogindFolder(const std::string& folder,
                                                     const std::vector<std::string>& inner);

  private:
    std::string folder_;
};

}  // namespace kavro::test
