// The real `kavro --root-server` as a child of a test: its own network
// namespace (unshare -n, so that the route repair never touches the host), a
// private system root (sysfs tree, /run socket, shared folder, homes) and log
// folder, and — unless told otherwise — this test process admitted as its
// client. Given a folder of logind's seat and session files, it also runs in a
// mount namespace of its own where that folder is /run/systemd, so the
// console user is whoever those files name. It ends with the test (SIGKILL at
// the latest when the object goes).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"

namespace kavro::test {

class RootServerChild {
  public:
    // A sanitized kavro starts in a second or two; on a loaded machine it has taken half a minute.
    static constexpr double startSeconds = 120;

    struct Options {
        std::string executable;    // the kavro binary
        std::string systemRoot;    // KAVRO_SYSTEM_ROOT
        std::string logDirectory;  // KAVRO_LOG_DIRECTORY; none: the service finds its own
        bool admitThisProcess = true;
        std::vector<std::string> prefix;  // runs before kavro (after unshare), e.g. setpriv
        std::string logindFolder;         // stands in for /run/systemd
        std::string logFile;              // what log() reads; default: kavro-mac.log in logDirectory
    };

    explicit RootServerChild(Options options);
    ~RootServerChild();
    RootServerChild(const RootServerChild&) = delete;
    RootServerChild& operator=(const RootServerChild&) = delete;

    pid_t pid() const { return pid_; }
    // The socket its clients connect to.
    std::string socketPath() const;
    // What this service logged so far (the log file, from its launch line on).
    std::string log() const;
    bool waitForLog(const std::string& fragment, double seconds = 30) const;
    // Ready: the listener is up.
    bool waitUntilReady(double seconds = startSeconds) const {
        return waitForLog("stage=SERVICE:S03", seconds);
    }
    // The exit status (128 + signal when a signal ended it), or none when it still runs after `seconds`.
    std::optional<int> waitForExit(double seconds);
    void kill();

    // Why root-server children cannot run here (not root, no unshare); empty when they can.
    static std::string unavailableReason();

  private:
    Options options_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// One request over a fresh connection to a service; the reply, or why there was none.
struct Exchange {
    std::optional<Json> reply;
    std::string error;
    bool interrupted = false;
    bool invalidated = false;
};
Exchange requestOnce(const std::string& socketPath, const Json& request, double seconds = 20);
// A bare connection to a service's socket, for bytes no real client sends; the caller closes it. -1 when
// refused.
int connectBare(const std::string& socketPath);

}  // namespace kavro::test
