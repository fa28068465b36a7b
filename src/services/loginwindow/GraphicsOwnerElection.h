// Which process owns the login-window graphics: the helper and the graphics
// owner both run the login-window pipeline, and an exclusive lock on one file
// decides which. The file lives in a folder of the service's own user (root)
// that nobody else may write; folder and file are opened without following
// links and must belong to that user. The winner keeps the file open and
// locked until it ends (the system drops the lock with the process) and
// writes its pid, role and time into it. One lock per process; main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/UniqueFd.h"
#include "platform/Displays.h"

namespace kavro {

// The displays as the election and the graphics probes see them.
struct GraphicsEnvironment {
    int status = 0;  // 0 when the display list could be read
    size_t count = 0;
    uint32_t mainID = 0;
    size_t screenCount = 0;
    int64_t mainWidth = 0;  // pixels
    int64_t mainHeight = 0;

    bool operator==(const GraphicsEnvironment&) const = default;
};

GraphicsEnvironment readGraphicsEnvironment(const platform::DisplayServices& displays);
// The list could be read and holds a display, there is a main display, and it
// is at least 640 by 480 pixels.
bool isGraphicsCapable(const GraphicsEnvironment& environment);
// "cg_status=<n> cg_count=<n> cg_main=<id> ns_count=<n>", as the graphics owner's log lines give it.
std::string displaySummary(const GraphicsEnvironment& environment);

class GraphicsOwnerLock {
  public:
    // folder: where the lock file lives (made when missing, mode 0755).
    explicit GraphicsOwnerLock(std::string folder);

    // The election; true at once when this process holds the lock already.
    bool elect(const std::string& role, const GraphicsEnvironment& environment, int32_t pid, WallTime now);
    bool isHeld() const { return static_cast<bool>(held_); }
    std::string path() const;

  private:
    std::string folder_;
    UniqueFd held_;
};

// The process's own lock, in the service runtime folder of the machine.
GraphicsOwnerLock& processGraphicsOwnerLock();

inline constexpr const char* graphicsOwnerLockFile = "loginwindow.graphics.owner.lock";
inline constexpr const char* legacyHelperElectionRole = "legacy-helper";
inline constexpr const char* graphicsOwnerElectionRole = "loginwindow-graphics-owner";

}  // namespace kavro
