// A GNOME desktop without a screen for a test executable: a private D-Bus
// session daemon, mutter (--headless --virtual-monitor WxH --wayland, with
// XWayland as a real session has, or --no-x11 for a Wayland-only one),
// pipewire and wireplumber (and pipewire-pulse when asked), the GNOME portal
// backend and xdg-desktop-portal, all with a private XDG_RUNTIME_DIR and HOME
// in a temporary folder. Its sockets are paths in that folder, so a client in
// any network namespace reaches it with environment(). Started in the calling
// thread's namespace; ended with the object, every process that carries its
// runtime folder with it (a crashed test ends the direct children with the
// thread that made them). One per test executable (sharedGnomeSession()):
// mutter spends several seconds and much CPU getting up.
//
//   KAVRO_REQUIRE_SHARED_GNOME(gnome);   // HeadlessGnomeSession* gnome
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.h"

namespace kavro::test {

class HeadlessGnomeSession {
  public:
    struct Options {
        int width = 1280;
        int height = 720;
        // The monitor's scale (whole: mutter's physical layout); width and height are device pixels.
        int scale = 1;
        // XWayland for X clients; false: a Wayland-only desktop (mutter --no-x11).
        bool x11 = true;
        // XWayland started when an X client first connects, and again after it ended, as GNOME runs
        // it under systemd (mutter takes that from its own systemd unit, which it is shown in a
        // cgroup file of its own); false: started with mutter, whose end ends mutter too.
        bool x11OnDemand = false;
        // The PulseAudio server on PipeWire (pipewire-pulse), with a null sink as the default one.
        bool pulse = true;
        double startTimeoutSeconds = 60;
    };

    HeadlessGnomeSession() : HeadlessGnomeSession(Options{}) {}
    explicit HeadlessGnomeSession(Options options);
    ~HeadlessGnomeSession();
    HeadlessGnomeSession(const HeadlessGnomeSession&) = delete;
    HeadlessGnomeSession& operator=(const HeadlessGnomeSession&) = delete;

    bool isRunning() const { return running_; }
    const std::string& failure() const { return failure_; }
    // A program it needs is not installed (the failure names its package).
    bool isMissingProgram() const { return missingProgram_; }
    const Options& options() const { return options_; }

    // "unix:path=…" of the session bus.
    const std::string& busAddress() const { return busAddress_; }
    const std::string& runtimeDirectory() const { return runtimeDirectory_; }
    // ":N" of XWayland; empty without it.
    const std::string& x11Display() const { return x11Display_; }
    const std::string& x11Authority() const { return x11Authority_; }
    std::string waylandDisplay() const { return "wayland-0"; }
    // "unix:<runtime>/pulse/native" with pulse, else empty.
    std::string pulseServer() const;
    // The null sink's name and its monitor, with pulse.
    static constexpr const char* sinkName = "kvsink";
    std::string monitorName() const { return std::string(sinkName) + ".monitor"; }
    // KEY=VALUE entries with which a program is a client of this desktop (the bus, the runtime
    // folder, WAYLAND_DISPLAY, DISPLAY and XAUTHORITY, XDG_SESSION_TYPE=wayland).
    std::vector<std::string> environment() const;
    // Sets the same variables for this process while the object lives.
    void useInThisProcess();
    // The session's log so far (every process's output), for failure messages.
    std::string log() const;

    // Ends PipeWire (and its session manager) under the desktop and starts it again: every screen
    // cast of the compositor loses its stream, and the compositor ends those sessions itself, as
    // when the person stops sharing. False with the reason in failure() when it does not come back.
    bool restartPipeWire();
    // Ends the desktop portal's process (xdg-desktop-portal, the one owning its name on this session's
    // bus, by its process id) as a crash ends it, and starts it again once it is gone. Its name is one
    // the bus can start by itself when a client asks for it: a portal the bus started meanwhile serves,
    // and the one started here leaves. False with the reason in failure() when no portal answers again.
    bool restartPortal();
    // The process owning the portal's name when it was last seen answering.
    pid_t portalProcess() const { return portal_; }

    // Processes still alive that carry this session's runtime folder in their environment.
    std::vector<pid_t> sessionProcesses() const;
    // The session's XWayland process now; -1 when none runs.
    pid_t xwaylandProcess() const;
    // Ends XWayland (SIGKILL, as a crash would) and waits until it is gone; false when none ran.
    bool killXWayland();

  private:
    bool start(std::string& failure);
    bool startPipeWire(std::string& failure);
    bool waitForPortal(std::string& failure);
    // cgroupFile: a file the child sees as its /proc/self/cgroup (none when empty).
    pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
                const std::string& cgroupFile = {});
    std::vector<std::string> baseEnvironment() const;
    void endAll();

    Options options_;
    TemporaryDirectory folder_;
    std::string runtimeDirectory_;
    std::string home_;
    std::string busAddress_;
    std::string x11Display_;
    std::string x11Authority_;
    pid_t group_ = -1;
    pid_t pipewire_ = -1;
    pid_t wireplumber_ = -1;
    pid_t pipewirePulse_ = -1;
    pid_t portal_ = -1;
    std::vector<std::string> portalEnvironment_;
    std::vector<pid_t> children_;
    int logFd_ = -1;
    bool running_ = false;
    bool missingProgram_ = false;
    std::string failure_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

// The executable's one desktop (with the options of its first use), started on first use and
// ended at exit; null with the reason (and whether a program is missing) when it does not run.
HeadlessGnomeSession* sharedGnomeSession(std::string& reason, bool* missing = nullptr,
                                         HeadlessGnomeSession::Options options = {});

}  // namespace kavro::test

// Declares `gnome`, the executable's desktop: skips where its programs are not installed, fails
// where they are and it does not start.
#define KAVRO_REQUIRE_SHARED_GNOME(gnome) \
    KAVRO_REQUIRE_SHARED_GNOME_WITH(gnome, ::kavro::test::HeadlessGnomeSession::Options{})

// The same, the desktop started with these options when this is its first use.
#define KAVRO_REQUIRE_SHARED_GNOME_WITH(gnome, options)                                               \
    std::string kavroGnomeReason;                                                                     \
    bool kavroGnomeMissing = false;                                                                   \
    auto* gnome = ::kavro::test::sharedGnomeSession(kavroGnomeReason, &kavroGnomeMissing, (options)); \
    if (!(gnome) && kavroGnomeMissing) GTEST_SKIP() << "no headless GNOME: " << kavroGnomeReason;     \
    ASSERT_TRUE(gnome) << "the headless GNOME desktop did not start: " << kavroGnomeReason
