// Files end to end, as a person moves them: two real kavro processes with
// their windows on two Xvfb screens in two network namespaces, connected with
// a click. Files are copied on the controller's screen (a file list on its
// clipboard, put there by xclip) and pasted on the controlled one (Control+V,
// which the paste key monitor sees); they land in the controlled user's
// desktop folder and are compared by SHA-256 with sha256sum. The controller's
// window shows the progress panel meanwhile (read back from its X screen).
// Names that already exist there are never replaced, and a flood of idle and
// slow connections on the sender's file server leaves the session working.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "WindowedPeersTest.h"
#include "base/ProcessRunner.h"
#include "base/Socket.h"
#include "support/TemporaryDirectory.h"
#include "support/x11/XvfbDesk.h"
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
    waitFor(
        [&] {
            last = panelBarFill(*window);
            return last && *last >= 0.98;
        },
        stepSeconds, 0.025);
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

// What the controlled user already has under the names that arrive stays as
// it was, byte for byte; the arrivals take new names beside it.
TEST_F(FileTransferEndToEndTest, ReceivedNamesThatExistAreRenamedAndTheUsersFilesStayAsTheyWere) {
    TemporaryDirectory source, controllerHome, controlledHome;
    source.write("Photos/a.jpg", std::string(70000, 'a'));
    source.write("Photos/2024/b.txt", "the peer's b");
    source.write("report.pdf", std::string(120000, 'r'));
    const std::string desktop = controlledHome.file("Desktop");
    controlledHome.write("Desktop/Photos/a.jpg", "the user's own a");
    controlledHome.write("Desktop/Photos/2024/b.txt", "the user's own b");
    controlledHome.write("Desktop/Photos/mine.txt", "only here");
    controlledHome.write("Desktop/report.pdf", "the user's own report");
    const std::string usersFiles = treeDigest(desktop);
    const std::string sentPhotos = treeDigest(source.file("Photos"));

    controlled = startWithHome(links->peerName(), *controlledScreen, controlledHome);
    controller = startWithHome(links->localName(), *controllerScreen, controllerHome);
    ASSERT_TRUE(controlled->started() && controller->started());
    std::optional<WindowGeometry> window;
    ASSERT_NO_FATAL_FAILURE(connectWithAClick(*controller, *controlled, window));
    const size_t controllerFrom = mark(*controller), controlledFrom = mark(*controlled);
    ASSERT_NO_FATAL_FAILURE(copyOnController({source.file("Photos"), source.file("report.pdf")}));
    ASSERT_NO_FATAL_FAILURE(pasteOnControlled(controllerFrom, controlledFrom));
    ASSERT_TRUE(logged(*controlled, "TRANSFER][DONE", "id=", stepSeconds, controlledFrom));

    // The user's own files, by digest, and the arrivals under their new names.
    for (const auto& name : {"Photos (1)", "report (1).pdf"})
        ASSERT_TRUE(fs::exists(desktop + "/" + name))
            << name << ": " << testing::PrintToString(namesIn(desktop));
    fs::rename(desktop + "/Photos (1)", controlledHome.file("received Photos"));
    fs::rename(desktop + "/report (1).pdf", controlledHome.file("received report.pdf"));
    EXPECT_EQ(treeDigest(desktop), usersFiles);
    EXPECT_EQ(treeDigest(controlledHome.file("received Photos")), sentPhotos);
    EXPECT_EQ(fileDigest(controlledHome.file("received report.pdf")), fileDigest(source.file("report.pdf")));
}

// A peer that opens a thousand connections to the sender's file server and
// leaves them idle, and a few that send their requests a byte at a time, take
// neither its workers nor its descriptors: with 1024 descriptors per process
// the session stays up and a paste on the peer still pulls the file.
TEST_F(FileTransferEndToEndTest, IdleAndSlowConnectionsLeaveTheFileServerAndTheSessionWorking) {
    constexpr int idleCount = 1000, drippingCount = 4;
    // This test's own end of the connections needs more than the kavro processes may have.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096) GTEST_SKIP() << "too few descriptors here";
    const rlimit raised{4096, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{limit};

    TemporaryDirectory source, controllerHome, controlledHome;
    source.write("wanted.bin", std::string(3u << 20, 'w'));
    const std::string desktop = controlledHome.file("Desktop");
    const std::vector<std::string> fewDescriptors = {"prlimit", "--nofile=1024:1024", "--"};
    const auto start = [&](const std::string& space, const XvfbDisplay& screen,
                           const TemporaryDirectory& home) {
        std::vector<std::string> environment = {"HOME=" + home.path(),
                                                "XDG_CONFIG_HOME=" + home.file(".config"),
                                                "DBUS_SESSION_BUS_ADDRESS=disabled:"};
        environment.insert(environment.end(), fewDescriptors.begin(), fewDescriptors.end());
        return startKavro(space, screen, environment);
    };
    controlled = start(links->peerName(), *controlledScreen, controlledHome);
    controller = start(links->localName(), *controllerScreen, controllerHome);
    ASSERT_TRUE(controlled->started() && controller->started());
    const pid_t controllerPID = kavroPID(*controller);
    ASSERT_GT(controllerPID, 0);
    std::optional<WindowGeometry> window;
    ASSERT_NO_FATAL_FAILURE(connectWithAClick(*controller, *controlled, window));
    const auto started = controller->waitFor(
        "[HTTP][SERVER] [bg] started local=" + std::string(NetworkNamespacePair::localAddress) + ":",
        stepSeconds);
    ASSERT_TRUE(started);
    const auto portStart = started->text.find(':', started->text.find("started local=")) + 1;
    const auto port = static_cast<uint16_t>(std::stoi(started->text.substr(portStart)));
    size_t controllerFrom = mark(*controller), controlledFrom = mark(*controlled);

    // The flood, from the peer's own address: idle connections, then heads a byte at a time.
    std::atomic<bool> flooding{true};
    std::atomic<int> connected{0};
    auto flood = links->startInPeer([&] {
        std::vector<int> sockets;
        for (int i = 0; i < idleCount + drippingCount; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = ipv4SocketAddress(*parseIPv4(NetworkNamespacePair::localAddress), port);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                sockets.push_back(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        connected = static_cast<int>(sockets.size());
        const auto deadline = Clock::now() + std::chrono::seconds(180);
        while (flooding && Clock::now() < deadline) {
            for (size_t i = sockets.size() - std::min<size_t>(drippingCount, sockets.size());
                 i < sockets.size(); ++i)
                (void)::send(sockets[i], "G", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (int fd : sockets) ::close(fd);
    });
    struct StopFlood {
        std::atomic<bool>& flooding;
        std::thread& flood;
        ~StopFlood() {
            flooding = false;
            if (flood.joinable()) flood.join();
        }
    } stopFlood{flooding, flood};
    for (int i = 0; i < 600 && connected == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(connected, idleCount + drippingCount);
    const auto descriptors = [&] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(controllerPID) + "/fd"))
            ++count;
        return count;
    };
    const size_t heldDuringFlood = descriptors();
    std::printf("controller holds %zu descriptors during the flood\n", heldDuringFlood);
    EXPECT_LT(heldDuringFlood, 512u);

    // A request made meanwhile is answered at once, and a paste on the peer pulls the file.
    std::string answer;
    double answeredAfter = 0;
    links
        ->startInPeer([&] {
            const auto asked = Clock::now();
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = ipv4SocketAddress(*parseIPv4(NetworkNamespacePair::localAddress), port);
            setSocketTimeout(fd, SO_RCVTIMEO, 20000);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                sendAll(fd, reinterpret_cast<const uint8_t*>("GET /manifest HTTP/1.1\r\n\r\n"), 26) == 0) {
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    answer.append(buffer, static_cast<size_t>(n));
            }
            ::close(fd);
            answeredAfter = secondsSince(asked);
        })
        .join();
    std::printf("a request during the flood was answered in %.3f s\n", answeredAfter);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << "answered (no offer yet): " << answer;
    ASSERT_NO_FATAL_FAILURE(copyOnController({source.file("wanted.bin")}));
    ASSERT_NO_FATAL_FAILURE(pasteOnControlled(controllerFrom, controlledFrom));
    ASSERT_TRUE(logged(*controlled, "TRANSFER][DONE", "id=", stepSeconds, controlledFrom));
    EXPECT_EQ(fileDigest(desktop + "/wanted.bin"), fileDigest(source.file("wanted.bin")));

    // The session is the one connected before: neither side lost its interface or its peer.
    for (auto [process, from] :
         {std::pair{controller.get(), controllerFrom}, std::pair{controlled.get(), controlledFrom}}) {
        EXPECT_FALSE(process->waitFor("interface removed/changed", 0, 0));
        EXPECT_FALSE(process->waitFor("-> PEER_FOUND/NONE", 0, from));
        EXPECT_FALSE(process->waitFor("getifaddrs failed", 0, 0));
    }
}

}  // namespace
}  // namespace kavro::test
