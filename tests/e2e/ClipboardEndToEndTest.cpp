// The clipboard end to end with real processes: two kavro desktop
// applications, each on its own Xvfb display and in its own network namespace.
// The controller runs without a window (KAVRO_HEADLESS=1: its clipboard has a
// Qt thread of its own) and SIGUSR1 presses its connect button; the controlled
// one runs with its window (the clipboard on the application's own Qt loop).
// xclip plays the user on both displays.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "base/FileSystem.h"
#include "base/ProcessRunner.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"
#include "transfer/images/PNGImage.h"

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
constexpr double stepSeconds = 30;
// Sanitizer builds starting, and 16 MiB crossing, on a loaded machine; a passing run never waits these out.
constexpr double startSeconds = 120;
constexpr double largeTextSeconds = 180;

class ClipboardEndToEndTest : public testing::Test {
  protected:
    void SetUp() override {
        for (auto* display : {&controllerDisplay, &controlledDisplay}) {
            *display = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{640, 480});
            KAVRO_REQUIRE_XVFB(**display);
        }
        if (!runProcess({"sh", "-c", "command -v xclip"}).succeeded())
            GTEST_SKIP() << "xclip is not installed";
        std::string reason;
        links = NetworkNamespacePair::create(reason);
        if (!links) GTEST_SKIP() << reason;
    }
    void TearDown() override {
        // Each kavro ends before its X server does.
        for (auto* process : {&controller, &controlled}) {
            if (!*process) continue;
            if (const pid_t pid = kavroPID(**process); pid > 0) ::kill(pid, SIGTERM);
            EXPECT_EQ((*process)->finish(20), 0) << (*process)->transcript().substr(0, 20000);
        }
    }

    std::unique_ptr<ChildProcess> startKavro(const std::string& name, const XvfbDisplay& display,
                                             bool windowed) {
        // These test machines have no session bus; without an address Qt's accessibility
        // bridge of the window would try to launch one for the display.
        return links->spawn(
            name, {"env", "DISPLAY=" + display.display(), "KAVRO_DIAGNOSTIC_MODE=1",
                   windowed ? "DBUS_SESSION_BUS_ADDRESS=disabled:" : "KAVRO_HEADLESS=1", kavroPath});
    }
    static pid_t kavroPID(ChildProcess& process) {
        auto line = process.waitFor("primary UI lock acquired pid=", startSeconds);
        if (!line) return -1;
        std::smatch match;
        std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
        return match.empty() ? -1 : std::stoi(match[1]);
    }

    // xclip on one display; the clipboard selection.
    static ProcessResult xclip(const XvfbDisplay& display, std::vector<std::string> arguments,
                               const std::string& input = {}, double timeoutSeconds = 20) {
        arguments.insert(arguments.begin(), {"xclip", "-selection", "clipboard"});
        ProcessOptions options;
        options.environment = std::vector<std::string>{"DISPLAY=" + display.display(), "PATH=/usr/bin:/bin"};
        options.standardInput = input;
        options.timeoutSeconds = timeoutSeconds;
        options.maxOutputBytes = 64u << 20;
        return runProcess(arguments, options);
    }
    // Reads the display's clipboard until it holds `expected` (as `type`), or the time is up.
    static bool clipboardBecomes(const XvfbDisplay& display, const std::string& expected,
                                 const std::string& type = "UTF8_STRING", double seconds = stepSeconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // A read of many megabytes on a loaded machine may take most of the wait: it gets all of it.
            const ProcessResult out = xclip(display, {"-t", type, "-o"}, {}, std::max(20.0, seconds));
            if (out.succeeded() && out.standardOutput == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    static bool clipboardEmpties(const XvfbDisplay& display, double seconds = stepSeconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            const ProcessResult out = xclip(display, {"-o"});
            if (out.launched && out.exitStatus != 0 && out.standardOutput.empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    static size_t mark(ChildProcess& process) { return process.lines().size(); }

    std::unique_ptr<XvfbDisplay> controllerDisplay;
    std::unique_ptr<XvfbDisplay> controlledDisplay;
    std::unique_ptr<NetworkNamespacePair> links;
    std::unique_ptr<ChildProcess> controller;
    std::unique_ptr<ChildProcess> controlled;
};

std::string repeated(const std::string& unit, size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST_F(ClipboardEndToEndTest, TextPicturesLargeTextsAndClearsCrossBetweenTwoDisplays) {
    controller = startKavro(links->localName(), *controllerDisplay, false);
    controlled = startKavro(links->peerName(), *controlledDisplay, true);
    ASSERT_TRUE(controller->started() && controlled->started());
    const pid_t controllerPID = kavroPID(*controller);
    ASSERT_GT(controllerPID, 0) << controller->transcript();
    ASSERT_TRUE(controller->waitFor("peers=1 [", startSeconds)) << controller->transcript();

    ASSERT_EQ(::kill(controllerPID, SIGUSR1), 0);
    ASSERT_TRUE(controller->waitFor("[CLIP] [bg] ready generation=", stepSeconds))
        << controller->transcript();
    ASSERT_TRUE(controlled->waitFor("[CLIP] [bg] ready generation=", stepSeconds))
        << controlled->transcript();
    EXPECT_TRUE(controller->waitFor("role=CONTROLLER transport=client", 1));
    EXPECT_TRUE(controlled->waitFor("role=CONTROLLED transport=server", 1));

    // 1. Text, both ways.
    ASSERT_TRUE(xclip(*controllerDisplay, {"-i"}, "vom Controller: Grüße ✓").succeeded());
    EXPECT_TRUE(clipboardBecomes(*controlledDisplay, "vom Controller: Grüße ✓")) << controlled->transcript();
    ASSERT_TRUE(xclip(*controlledDisplay, {"-i"}, "from the controlled side\nline 2").succeeded());
    EXPECT_TRUE(clipboardBecomes(*controllerDisplay, "from the controlled side\nline 2"));

    // 2. A PNG picture, both ways, pixel for pixel.
    RGBAImage picture;
    picture.width = 64;
    picture.height = 48;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            picture.rgba.insert(picture.rgba.end(),
                                {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5),
                                 static_cast<uint8_t>(255 - x * 2), static_cast<uint8_t>(128 + y)});
        }
    }
    const Bytes png = *encodePNG(picture);
    const std::string pngText(png.begin(), png.end());
    const std::string pngPath = testing::TempDir() + "/clipboard-e2e.png";
    FILE* file = std::fopen(pngPath.c_str(), "wb");
    std::fwrite(png.data(), 1, png.size(), file);
    std::fclose(file);
    for (auto [from, to] : {std::pair{controllerDisplay.get(), controlledDisplay.get()},
                            std::pair{controlledDisplay.get(), controllerDisplay.get()}}) {
        ASSERT_TRUE(xclip(*from, {"-t", "image/png", "-i", pngPath}).succeeded());
        ASSERT_TRUE(clipboardBecomes(*to, pngText, "image/png"));
        const ProcessResult out = xclip(*to, {"-t", "image/png", "-o"});
        const auto received = decodePNG(Bytes(out.standardOutput.begin(), out.standardOutput.end()));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->rgba, picture.rgba);
    }

    // 3. A text of 8,388,607 UTF-16 units (with its terminating zero, exactly the
    // 16 MiB limit): 4,194,303 characters outside the basic plane and one more.
    const std::string largest = repeated("\xF0\x9F\x98\x80", 4194303) + "a";
    ASSERT_TRUE(xclip(*controllerDisplay, {"-i"}, largest).succeeded());
    EXPECT_TRUE(clipboardBecomes(*controlledDisplay, largest, "UTF8_STRING", largeTextSeconds))
        << "the largest text arrives whole";
    EXPECT_TRUE(
        controlled->waitFor("[CLIP][RECV] [bg] text bytes=16777216 utf16_units=8388607", stepSeconds));

    // One unit more is refused, with a clear line, and the peer keeps what it had.
    const size_t before = mark(*controlled);
    ASSERT_TRUE(xclip(*controllerDisplay, {"-i"}, largest + "b").succeeded());
    EXPECT_TRUE(controller->waitFor("[WARN] [CLIP][LOCAL] [bg] text too large bytes=16777218", stepSeconds))
        << controller->transcript();
    EXPECT_TRUE(controlled->waitFor("offer cleared by peer", stepSeconds, before));
    EXPECT_FALSE(controlled->waitFor("[CLIP][RECV] [bg] text bytes=", 1, before));
    EXPECT_TRUE(clipboardBecomes(*controlledDisplay, largest, "UTF8_STRING", largeTextSeconds));

    // 4. The copying program ends once the peer has its text, so the clipboard empties:
    // the peer's empties too.
    const std::string shortLivedPath = testing::TempDir() + "/clipboard-e2e-short-lived.txt";
    ASSERT_FALSE(writeFileAtomically(shortLivedPath, "short-lived"));
    ChildProcess owner({"xclip", "-selection", "clipboard", "-quiet", "-i", shortLivedPath},
                       {"DISPLAY=" + controllerDisplay->display(), "PATH=/usr/bin:/bin"});
    EXPECT_TRUE(clipboardBecomes(*controlledDisplay, "short-lived")) << owner.transcript();
    owner.finish(0);
    EXPECT_TRUE(clipboardEmpties(*controlledDisplay)) << controlled->transcript();
    EXPECT_TRUE(controlled->waitFor("remote clear applied reason=mac-local-empty", 1));
}

}  // namespace
}  // namespace kavro::test
