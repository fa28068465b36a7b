// A private X server for a test: starts `Xvfb -displayfd … -noreset -screen 0
// WxHx24`, which picks a free display number and reports it once it accepts
// connections; sets DISPLAY for the process while it lives; ends the server
// (SIGTERM, then SIGKILL) and restores DISPLAY when destroyed. The server also
// ends with the thread that made it, so a crashed test leaves none behind (make
// it on the main thread). When Xvfb is missing or does not start, isRunning()
// is false and failure() says why.
//
//   XvfbDisplay display;
//   KAVRO_REQUIRE_XVFB(display);   // skips the test with the reason
//
// Tests that can share one server (1280x720) for their whole executable use
// sharedXvfb() / KAVRO_REQUIRE_SHARED_XVFB(); support/x11/RootPainter.h draws known
// colours on its root window.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

class XvfbDisplay {
  public:
    struct Options {
        int width = 1280;
        int height = 1024;
        double startTimeoutSeconds = 20;
        // Clients need a cookie of this authority file ("-auth"); none: every local client is let in.
        std::string authorityFile;
        // When set, the screen is also kept as the XWD file "Xvfb_screen0" in this folder (-fbdir),
        // the software cursor drawn in, as a person would see it.
        std::string frameBufferDirectory;
        // This display number rather than the first free one.
        std::optional<int> displayNumber;
        // Run through this command (setpriv to run as another account); it must exec the server.
        std::vector<std::string> prefix;
        // Only the path socket, as display managers' "-nolisten local" has it: no abstract name.
        bool pathSocketOnly = false;
    };

    XvfbDisplay() : XvfbDisplay(Options{}) {}
    explicit XvfbDisplay(Options options);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool isRunning() const { return pid_ > 0; }
    // ":N" while running.
    const std::string& display() const { return display_; }
    const std::string& failure() const { return failure_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string failure_;
    std::optional<std::string> previousDisplay_;
};

inline constexpr int xvfbWidth = 1280;
inline constexpr int xvfbHeight = 720;

// The server, or null with the reason; started on first use, ended at exit.
inline XvfbDisplay* sharedXvfb(std::string& reason) {
    static XvfbDisplay display(XvfbDisplay::Options{xvfbWidth, xvfbHeight});
    if (!display.isRunning()) {
        reason = display.failure();
        return nullptr;
    }
    return &display;
}

#define KAVRO_REQUIRE_SHARED_XVFB()                                             \
    do {                                                                        \
        std::string xvfbReason;                                                 \
        if (!::kavro::test::sharedXvfb(xvfbReason)) GTEST_SKIP() << xvfbReason; \
    } while (false)

}  // namespace kavro::test

#define KAVRO_REQUIRE_XVFB(xvfb) \
    if (!(xvfb).isRunning()) GTEST_SKIP() << "no X server for this test: " << (xvfb).failure()
