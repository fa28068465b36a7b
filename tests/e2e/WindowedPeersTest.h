// Two real kavro desktop applications with their windows, each on its own
// Xvfb screen and in its own network namespace; the controlled screen shows
// four quadrant colours. connectWithAClick() connects them as a person does:
// one click on the controller's connect button, then the controller's window
// shows the controlled screen and the controlled window hides itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The visible main window of the display (its title starts with the product's).
std::optional<WindowGeometry> findMainWindow(const std::string& display);
// Writes the display's screen as PNG into $KAVRO_TEST_ARTIFACTS (when set) for a person to look at.
void saveScreen(const std::string& display, const std::string& name);
int difference(std::array<int, 3> rgb, std::array<uint8_t, 4> bgra);
// The SHA-256 of a file as sha256sum writes it (hex).
std::string fileDigest(const std::string& path);
// The first log line of the tag with the message (on either thread), from line `from` on.
bool logged(ChildProcess& process, const std::string& tag, const std::string& message, double timeoutSeconds,
            size_t from = 0);

class TemporaryDirectory;

class WindowedPeersTest : public testing::Test {
  protected:
    static constexpr double stepSeconds = 30;
    // A sanitizer build of the whole program starting on a loaded machine; a passing run never waits it out.
    static constexpr double startSeconds = 120;

    void SetUp() override;
    // The controller's X screen; the same size as the controlled one unless a test needs more.
    virtual XvfbDisplay::Options controllerScreenOptions() { return {xvfbWidth, xvfbHeight}; }

    // `environment` ("NAME=value") comes before the executable.
    std::unique_ptr<ChildProcess> startKavro(const std::string& space, const XvfbDisplay& screen,
                                             const std::vector<std::string>& environment = {});
    // A kavro with a home folder of its own (its desktop folder receives files), without a session bus.
    std::unique_ptr<ChildProcess> startWithHome(const std::string& space, const XvfbDisplay& screen,
                                                const TemporaryDirectory& home);
    static pid_t kavroPID(ChildProcess& process);
    // Ends both (SIGTERM, then waits); after a failure prints the last lines of each.
    void endPeers(std::unique_ptr<ChildProcess>& controller, std::unique_ptr<ChildProcess>& controlled);
    static size_t mark(ChildProcess& process) { return process.lines().size(); }

    // The colours of the four quadrants as the controller's window shows them
    // (the video fills the window under its menu bar; the mode menu is avoided).
    std::vector<int> quadrantDifferences(const WindowGeometry& window);
    // How far the connect bar's colour, left of its title, is from "Connect" green.
    int connectButtonDistance(const WindowGeometry& window);
    // The controller's window up (and the controlled one, when it has one), its peer
    // found (the connect button green), one click on Connect, taken by the
    // controller; its window in `result`.
    void pressConnect(ChildProcess& controller, ChildProcess* controlledWindow,
                      std::optional<WindowGeometry>& result);
    // Both windows up, the controller's peer found, one click on Connect: the
    // controller's window shows the peer's four quadrants and the controlled
    // window hides. The controller's window in `result`; fails the test otherwise.
    // A controlled side still in the session of a controller that died may
    // instead take the new controller into that session.
    void connectWithAClick(ChildProcess& controller, ChildProcess& controlled,
                           std::optional<WindowGeometry>& result, bool controlledMayResume = false);

    std::unique_ptr<XvfbDisplay> controlledScreen;
    std::unique_ptr<XvfbDisplay> controllerScreen;
    std::unique_ptr<NetworkNamespacePair> links;
};

}  // namespace kavro::test
