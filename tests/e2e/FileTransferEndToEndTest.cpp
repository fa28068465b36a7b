// Files end to end, as a person moves them: two real kavro processes with
// their windows on two Xvfb screens in two network namespaces, connected with
// a click. Files are copied on the controller's screen (a file list on its
// clipboard, put there by xclip) and pasted on the controlled one (Control+V,
// which the paste key monitor sees); they land in the controlled user's
// desktop folder and are compared by SHA-256 with sha256sum. The controller's
// window shows the progress panel meanwhile (read back from its X screen).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "WindowedPeersTest.h"
#include "base/ProcessRunner.h"
#include "support/TemporaryDirectory.h"
#include "ui/ScreenGrab.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t gibibyte = 1ull << 30;
constexpr int treeFolders = 100;
constexpr int filesPerFolder = 100;
// The panel in the lower right corner of the window (its size and margin).
constexpr int panelWidth = 390, panelHeight = 160, panelMargin = 18;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 1 GiB that is quick to make and to read: holes, with pseudo-random islands
// (at odd offsets, and the very last bytes) so that any misplaced or missing
// range changes the digest.
void writeLargeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(gibibyte)), 0);
    std::mt19937_64 random(42);
    std::string island(65536, '\0');
    const auto writeAt = [&](uint64_t offset, size_t size) {
        for (auto& byte : island) byte = static_cast<char>(random());
        ASSERT_EQ(::pwrite(fd, island.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
    };
    for (uint64_t k = 0; k < 16; ++k) writeAt(k * (64ull << 20) + k * 4099, island.size());
    writeAt(gibibyte - 4097, 4097);
    ::close(fd);
}

// 100 folders of 100 small files (0 to 8 KiB, pseudo-random bytes) and one empty folder.
void writeTree(const std::string& root) {
    std::mt19937 random(7);
    std::string content;
    for (int folder = 0; folder < treeFolders; ++folder) {
        const std::string path = root + "/folder " + std::to_string(folder);
        fs::create_directories(path);
        for (int file = 0; file < filesPerFolder; ++file) {
            content.resize(random() % 8193);
            for (auto& byte : content) byte = static_cast<char>(random());
            FILE* out = std::fopen((path + "/file-" + std::to_string(file) + ".dat").c_str(), "wb");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
            std::fclose(out);
        }
    }
    fs::create_directories(root + "/empty folder");
}

// Every file's digest with its path below the folder, and every folder, in byte order.
std::string treeDigest(const std::string& folder) {
    ProcessOptions options;
    options.timeoutSeconds = 300;
    options.maxOutputBytes = 64u << 20;
    const ProcessResult result = runProcess({"sh", "-c",
                                             "cd \"$1\" && find . -type d | LC_ALL=C sort && "
                                             "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum",
                                             "sh", folder},
                                            options);
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    return result.standardOutput;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class FileTransferEndToEndTest : public WindowedPeersTest {
  protected:
    void SetUp() override {
        WindowedPeersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!runProcess({"sh", "-c", "command -v xclip && command -v sha256sum"}).succeeded())
            GTEST_SKIP() << "xclip or sha256sum is missing";
    }
    void TearDown() override { endPeers(controller, controlled); }

    // The controller's user copies files: their list goes on its clipboard.
    void copyOnController(const std::vector<std::string>& paths) {
        std::string list;
        for (const auto& path : paths) list += "file://" + path + "\r\n";
        ProcessOptions options;
        options.environment =
            std::vector<std::string>{"DISPLAY=" + controllerScreen->display(), "PATH=/usr/bin:/bin"};
        options.standardInput = list;
        options.timeoutSeconds = 20;
        ASSERT_TRUE(runProcess({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"}, options)
                        .succeeded());
    }
    // The offer reaches the controlled side, whose user presses Control+V there.
    void pasteOnControlled(size_t controllerFrom, size_t controlledFrom) {
        ASSERT_TRUE(logged(*controller, "CLIPFILE][LOCAL", "offer sent id=", stepSeconds, controllerFrom));
        ASSERT_TRUE(logged(*controlled, "CLIPFILE][REMOTE", "offer cached id=", stepSeconds, controlledFrom));
        ASSERT_TRUE(xdotool({"key", "ctrl+v"}, controlledScreen->display()));
        ASSERT_TRUE(logged(*controlled, "TRANSFER][RECV", "begin id=", stepSeconds, controlledFrom));
    }

    // How much of the panel's progress bar is filled (0...1), from a picture of
    // the controller's screen; none while the panel is not shown.
    std::optional<double> panelBarFill(const WindowGeometry& window) {
        const int x = window.x + window.width - panelMargin - panelWidth;
        const int y = window.y + window.height - panelMargin - panelHeight;
        const auto shot = grabScreenRegion(x, y, panelWidth, panelHeight, controllerScreen->display());
        if (!shot) return std::nullopt;
        // The panel's own dark background in its right-hand corners (the permission card, shown
        // while the USB link service is not installed, may cover its upper left in a small window).
        for (auto [px, py] : {std::pair{panelWidth - 3, 2}, std::pair{panelWidth - 3, panelHeight - 3}}) {
            const auto p = shot->pixel(px, py);
            if (std::abs(p[0] - 28) > 6 || std::abs(p[1] - 32) > 6 || std::abs(p[2] - 38) > 6)
                return std::nullopt;
        }
        return static_cast<double>(mostBluePixelsInARow(*shot, panelMargin, panelWidth - panelMargin)) /
               (panelWidth - 2 * panelMargin);
    }

    std::unique_ptr<ChildProcess> controller;
    std::unique_ptr<ChildProcess> controlled;
};

TEST_F(FileTransferEndToEndTest, CopiedFilesPasteOnThePeerWithProgressSurviveAKilledSenderAndGoOn) {
    TemporaryDirectory source, controllerHome, controlledHome;
    const auto made = Clock::now();
    const std::string big = source.file("big file.bin");
    writeLargeFile(big);
    ASSERT_EQ(::link(big.c_str(), source.file("again.bin").c_str()), 0);
    writeTree(source.file("tree"));
    const std::string bigDigest = fileDigest(big);
    const std::string sourceTree = treeDigest(source.file("tree"));
    std::printf("sources made and hashed in %.1f s\n", secondsSince(made));
    const std::string desktop = controlledHome.file("Desktop");

    controlled = startWithHome(links->peerName(), *controlledScreen, controlledHome);
    controller = startWithHome(links->localName(), *controllerScreen, controllerHome);
    ASSERT_TRUE(controlled->started() && controller->started());
    ASSERT_GT(kavroPID(*controlled), 0);
    pid_t controllerPID = kavroPID(*controller);
    ASSERT_GT(controllerPID, 0);
    std::optional<WindowGeometry> window;
    ASSERT_NO_FATAL_FAILURE(connectWithAClick(*controller, *controlled, window));
    ASSERT_TRUE(window);
    ASSERT_TRUE(logged(*controller, "TRANSFER", "session start generation=", stepSeconds));
    ASSERT_TRUE(logged(*controlled, "TRANSFER", "session start generation=", stepSeconds));

    // 1. One file of 1 GiB; the controller's panel shows it advancing.
    auto started = Clock::now();
    size_t controllerFrom = mark(*controller), controlledFrom = mark(*controlled);
    ASSERT_NO_FATAL_FAILURE(copyOnController({big}));
    ASSERT_NO_FATAL_FAILURE(pasteOnControlled(controllerFrom, controlledFrom));
    std::vector<double> fills;
    bool savedMidway = false;
    while (!logged(*controlled, "TRANSFER][DONE", "id=", 0.02, controlledFrom) &&
           !controlled->waitFor("[TRANSFER][FAIL]", 0, controlledFrom) && secondsSince(started) < 300) {
        if (const auto fill = panelBarFill(*window)) {
            fills.push_back(*fill);
            if (*fill > 0.3 && *fill < 0.7 && !savedMidway) {
                saveScreen(controllerScreen->display(), "e2e-transfer-progress");
                savedMidway = true;
            }
        }
    }
    ASSERT_TRUE(logged(*controlled, "TRANSFER][DONE", "id=", 0, controlledFrom));
    const double bigSeconds = secondsSince(started);
    EXPECT_TRUE(controlled->waitFor("target=" + desktop + " bytes=1073741824", 0, controlledFrom));
    std::printf("1 GiB copied, pasted and received in %.1f s\n", bigSeconds);
    // The bar grew through the transfer and was seen part-way; the peer's report fills it.
    EXPECT_TRUE(logged(*controller, "TRANSFER][SEND_DONE", "id=", stepSeconds, controllerFrom));
    std::optional<double> last;
    for (int i = 0; i < 40 && (!last || *last < 0.98); ++i) {
        last = panelBarFill(*window);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    saveScreen(controllerScreen->display(), "e2e-transfer-completed");
    EXPECT_GE(last.value_or(0), 0.98);
    ASSERT_FALSE(fills.empty()) << "the panel never showed";
    EXPECT_TRUE(std::is_sorted(fills.begin(), fills.end())) << testing::PrintToString(fills);
    EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [](double f) { return f > 0.02 && f < 0.98; }))
        << testing::PrintToString(fills);
    EXPECT_EQ(fileDigest(desktop + "/big file.bin"), bigDigest);
    fs::remove(desktop + "/big file.bin");

    // 2. The sender dies part-way through the next one: nothing is left under the file's
    // name, and the part file goes too.
    controllerFrom = mark(*controller), controlledFrom = mark(*controlled);
    ASSERT_NO_FATAL_FAILURE(copyOnController({source.file("again.bin")}));
    ASSERT_NO_FATAL_FAILURE(pasteOnControlled(controllerFrom, controlledFrom));
    const std::string part = desktop + "/again.bin.kavro_part";
    struct stat status {};
    started = Clock::now();
    while (!(::stat(part.c_str(), &status) == 0 && status.st_size > 0) && secondsSince(started) < stepSeconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::kill(controllerPID, SIGKILL), 0);
    std::printf("sender killed after %lld bytes\n", static_cast<long long>(status.st_size));
    ASSERT_GT(status.st_size, 0);
    ASSERT_LT(static_cast<uint64_t>(status.st_size), gibibyte);
    controller->finish(20);
    for (int i = 0; i < 300 && !namesIn(desktop).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(namesIn(desktop), std::vector<std::string>{});

    // 3. The controller comes back and connects again; a tree of 10 000 small files goes across.
    controller = startWithHome(links->localName(), *controllerScreen, controllerHome);
    controllerPID = kavroPID(*controller);
    ASSERT_GT(controllerPID, 0);
    window.reset();
    ASSERT_NO_FATAL_FAILURE(connectWithAClick(*controller, *controlled, window, true));
    ASSERT_TRUE(window);
    started = Clock::now();
    controllerFrom = mark(*controller), controlledFrom = mark(*controlled);
    ASSERT_NO_FATAL_FAILURE(copyOnController({source.file("tree")}));
    ASSERT_NO_FATAL_FAILURE(pasteOnControlled(controllerFrom, controlledFrom));
    ASSERT_TRUE(logged(*controlled, "TRANSFER][DONE", "id=", 600, controlledFrom));
    std::printf("10 000 files copied, pasted and received in %.1f s\n", secondsSince(started));
    EXPECT_EQ(treeDigest(desktop + "/tree"), sourceTree);
    EXPECT_TRUE(logged(*controller, "TRANSFER][SEND_DONE", "id=", stepSeconds, controllerFrom));
}

}  // namespace
}  // namespace kavro::test
