// The real `kavro --root-server` as a child of a test: its own network
// namespace (unshare -n, so that the route repair never touches the host), a
// private system root (sysfs tree, /run socket, shared folder, homes) and log
// folder, and — unless told otherwise — this test process admitted as its
// client. It ends with the test (SIGKILL at the latest when the object goes).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

class RootServerChild {
  public:
    struct Options {
        std::string executable;    // the kavro binary
        std::string systemRoot;    // KAVRO_SYSTEM_ROOT
        std::string logDirectory;  // KAVRO_LOG_DIRECTORY
        bool admitThisProcess = true;
        std::vector<std::string> prefix;  // runs before kavro (after unshare), e.g. setpriv
    };

    explicit RootServerChild(Options options);
    ~RootServerChild();
    RootServerChild(const RootServerChild&) = delete;
    RootServerChild& operator=(const RootServerChild&) = delete;

    pid_t pid() const { return pid_; }
    // The socket its clients connect to.
    std::string socketPath() const;
    // What this service logged so far ("kavro-mac.log" in the log folder, from its launch line on).
    std::string log() const;
    bool waitForLog(const std::string& fragment, double seconds = 30) const;
    // Ready: the listener is up.
    bool waitUntilReady(double seconds = 30) const { return waitForLog("stage=SERVICE:S03", seconds); }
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

}  // namespace kavro::test
