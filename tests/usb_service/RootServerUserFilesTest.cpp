// The real root service against a hostile user: it runs as root in mount and
// network namespaces of its own, where logind's seat files name a throw-away
// account as the console user, and that user (or another throw-away account)
// prepares the attack first. Whatever the attack, root creates or hands over
// nothing outside the console user's own tree, leaves nothing of its own in
// it, keeps its shared log folder its own, and stays responsive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "support/RootServerChild.h"
#include "support/TemporaryDirectory.h"
#include "support/ThrowAwayAccount.h"
#include "support/fakes/FakeLogindSeat.h"
#include "support/fakes/FakeUSBSysfs.h"
#include "usb_service/USBServerProtocol.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
// Generous for a loaded machine; the service itself ends within a second of SIGTERM.
constexpr double exitDeadlineSeconds = 10;

Json ping() {
    return encodeUSBServerRequest({USBServerCall::ping, false, ""});
}

struct stat statusOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) st.st_uid = UINT32_MAX;
    return st;
}

bool waitForFileText(const std::string& path, const std::string& fragment, double seconds = 30) {
    const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < end) {
        if (contains(readFile(path).value_or(""), fragment)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// SIGTERM to the end, the seconds taken shown in the test's output; none past the deadline.
std::optional<int> terminate(RootServerChild& server, const std::string& label) {
    const auto sent = SteadyClock::now();
    ::kill(server.pid(), SIGTERM);
    const auto status = server.waitForExit(exitDeadlineSeconds);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - sent).count();
    std::printf("[ exit     ] %s: %.3f s after SIGTERM\n", label.c_str(), seconds);
    // Shown even when the test is stopped later for its time.
    std::fflush(stdout);
    return status;
}

// User and system time of a process so far.
double cpuSeconds(pid_t pid) {
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat", 1u << 16).value_or("");
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const auto fields = split(stat.substr(stat.rfind(')') + 2), ' ');
    if (fields.size() < 13) return 0;
    return double(parseUInt64(fields[11]).value_or(0) + parseUInt64(fields[12]).value_or(0)) /
           double(::sysconf(_SC_CLK_TCK));
}

size_t residentBytes(pid_t pid) {
    const auto status = readFile("/proc/" + std::to_string(pid) + "/status", 1u << 16).value_or("");
    for (const auto& line : split(status, '\n')) {
        if (startsWith(line, "VmRSS:"))
            return parseUInt64(trimmed(line.substr(6, line.size() - 9))).value_or(0) << 10;
    }
    return 0;
}

// One machine: a private system root with two throw-away accounts whose homes lie in it.
struct Scene {
    TemporaryDirectory root;
    FakeUSBSysfs sysfs{root.path()};
    ThrowAwayAccount user{root.file("home/user")};    // at the console, unless a row says otherwise
    ThrowAwayAccount other{root.file("home/other")};  // someone else on the machine

    Scene() {
        // Other users reach the socket below it.
        ::chmod(root.path().c_str(), 0755);
        // As on any system, the folder the shared log folder is made in.
        createDirectories(root.file("var/log"), 0755);
        user.ownHome();
        other.ownHome();
        seatShows(user.uid());
    }

    std::string home(const std::string& below = "") const {
        return below.empty() ? user.home() : user.home() + "/" + below;
    }
    std::string homeLog() const { return home(".local/state/Kavro/Logs/kavro-mac.log"); }
    std::string sharedLog() const { return root.file("var/log/kavro/kavro-mac.log"); }

    // logind's files for seat0: the active session's user, or nobody at the console.
    void seatShows(std::optional<uint32_t> uid) const {
        const FakeLogindSeat seat(root.file("logind"));
        if (uid) {
            seat.show(FakeLogindSession{*uid, "user", ":7"});
        } else {
            seat.show(std::nullopt);
        }
    }

    // The account an administrator approved when start-up was installed, as the job command records it.
    void approve(const ThrowAwayAccount& account) const {
        root.write("var/lib/kavro/startup-user.json", "{\"uid\": " + std::to_string(account.uid()) + "}\n");
    }

    // What the user made in their home is theirs.
    void giveToUser(const std::string& path, const ThrowAwayAccount& account) const {
        ::lchown(path.c_str(), account.uid(), account.gid());
        if (S_ISDIR(statusOf(path).st_mode)) {
            for (const auto& entry : fs::recursive_directory_iterator(path))
                ::lchown(entry.path().c_str(), account.uid(), account.gid());
        }
    }
    void userFolder(const std::string& below) const {
        createDirectories(home(below));
        for (std::string path = home(below); path != home(); path = parentPath(path)) giveToUser(path, user);
    }
    void userLink(const std::string& below, const std::string& target) const {
        userFolder(parentPath(below));
        ASSERT_EQ(::symlink(target.c_str(), home(below).c_str()), 0);
        giveToUser(home(below), user);
    }
    // A root folder of the system with a root-only log folder in it.
    std::string rootOnlyLogFolder(const std::string& below) const {
        createDirectories(root.file(below + "/Kavro/Logs"), 0700);
        ::chmod(root.file(below + "/Kavro/Logs").c_str(), 0700);
        return root.file(below);
    }

    // A process of `account` that holds the lock of `folder` until the scene ends: anyone who
    // can read a folder can lock it.
    void holdLock(const std::string& folder, const ThrowAwayAccount& account) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setgid(account.gid()) != 0 || ::setuid(account.uid()) != 0) ::_exit(2);
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
            if (::write(ready[1], "x", 1) != 1) ::_exit(4);
            while (true) ::pause();
        }
        ::close(ready[1]);
        lockHolders.push_back(child);
        char byte = 0;
        const bool held = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ASSERT_TRUE(held) << "the lock of " << folder << " was not taken";
    }
    ~Scene() {
        for (pid_t holder : lockHolders) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
    }
    std::vector<pid_t> lockHolders;

    // Refused connections are no clients: without the marker the service would end idle meanwhile.
    void keepServiceAlive() const { root.write("var/lib/kavro/shared/server.keepalive", "enabled\n"); }

    std::unique_ptr<RootServerChild> start(const std::string& logFile) const {
        return std::make_unique<RootServerChild>(RootServerChild::Options{
            KAVRO_EXECUTABLE_PATH, root.path(), "", true, {}, root.file("logind"), logFile});
    }
};

// What must hold after every attack.
void expectNothingGivenAway(const Scene& scene) {
    for (auto it = fs::recursive_directory_iterator(scene.root.path());
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        const struct stat st = statusOf(path);
        const bool inUserHome = startsWith(path, scene.home() + "/");
        const bool inOtherHome = path == scene.other.home() || startsWith(path, scene.other.home() + "/");
        // Nothing of the users' outside their own homes; nothing of root's inside the console user's.
        if (!inUserHome && !inOtherHome && path != scene.home()) {
            EXPECT_TRUE(st.st_uid != scene.user.uid() && st.st_uid != scene.other.uid()) << path;
        }
        if (inUserHome) EXPECT_NE(st.st_uid, 0u) << path;
        // No log but in the console user's home and root's own.
        if (it->path().filename() == "kavro-mac.log" && !inUserHome) {
            EXPECT_EQ(path, scene.sharedLog());
        }
        if (it->is_symlink()) it.disable_recursion_pending();
    }
    EXPECT_FALSE(pathExists(scene.other.home() + "/.local")) << "another user's home was written";
    // The shared log folder and its files stay root's.
    if (pathExists(scene.root.file("var/log/kavro"))) {
        const struct stat folder = statusOf(scene.root.file("var/log/kavro"));
        EXPECT_EQ(folder.st_uid, 0u);
        EXPECT_EQ(folder.st_mode & 07777, 0755u);
        for (const auto& entry : fs::directory_iterator(scene.root.file("var/log/kavro"))) {
            if (entry.path().filename() == "output.txt") continue;
            const struct stat file = statusOf(entry.path().string());
            EXPECT_EQ(file.st_uid, 0u) << entry.path();
            EXPECT_EQ(file.st_mode & 07777, 0644u) << entry.path();
        }
    }
}

class RootServerUserFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& reason :
             {RootServerChild::unavailableReason(), ThrowAwayAccount::unavailableReason()}) {
            if (!reason.empty()) GTEST_SKIP() << reason;
        }
    }
};

struct Attack {
    const char* name;
    // Prepared before the service starts, as the user would.
    std::function<void(Scene&)> prepare;
    // Where the service's lines go: the console user's home, else its shared log.
    bool logsAtHome;
    // Done once the service is ready; it still answers afterwards.
    std::function<void(Scene&, RootServerChild&)> act;
};

TEST_F(RootServerUserFilesTest, AttacksFromAUsersFilesGainNothing) {
    const Attack attacks[] = {
        {"no attack: the log and its folders are the user's", [](Scene&) {}, true, nullptr},
        {"a folder on the log's way is a link to a system folder",
         [](Scene& s) {
             createDirectories(s.root.file("var/lib/x"));
             s.userLink(".local/state", s.root.file("var/lib/x"));
         },
         false, [](Scene& s, RootServerChild&) { EXPECT_TRUE(fs::is_empty(s.root.file("var/lib/x"))); }},
        {"a deeper folder on the log's way is a link",
         [](Scene& s) {
             createDirectories(s.root.file("var/lib/x"));
             s.userLink(".local/state/Kavro", s.root.file("var/lib/x"));
         },
         false, [](Scene& s, RootServerChild&) { EXPECT_TRUE(fs::is_empty(s.root.file("var/lib/x"))); }},
        {"the folders root made are swapped for a link to root's own", [](Scene&) {}, true,
         [](Scene& s, RootServerChild& server) {
             const std::string system = s.rootOnlyLogFolder("srv/x");
             // In one step: a line the service logs between a rename and a new link makes the folder again.
             const std::string link = s.home(".local/state.link");
             ASSERT_EQ(::symlink(system.c_str(), link.c_str()), 0);
             ASSERT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, s.home(".local/state").c_str(),
                                   RENAME_EXCHANGE),
                       0);
             s.giveToUser(s.home(".local/state"), s.user);
             // A line after the swap, the accepted client's, goes to the shared log.
             ASSERT_TRUE(requestOnce(server.socketPath(), ping()).reply);
             EXPECT_TRUE(
                 waitForFileText(s.sharedLog(), "[INFO] [XPC][SECURITY] [root-server] accepted pid="));
             const struct stat logs = statusOf(system + "/Kavro/Logs");
             EXPECT_EQ(logs.st_uid, 0u);
             EXPECT_EQ(logs.st_mode & 07777, 0700u);
             EXPECT_TRUE(fs::is_empty(system + "/Kavro/Logs"));
         }},
        {"nobody at the console and a start-up record names another user's home",
         [](Scene& s) {
             s.seatShows(std::nullopt);
             s.root.write("home/user/.local/share/Kavro/Startup/boot-config.json",
                          "{\"enabled\": true, \"homeDirectory\": \"" + s.other.home() + "\"}");
             s.giveToUser(s.home(".local"), s.user);
         },
         false, nullptr},
        {"nobody at the console and a start-up record names a root-only folder",
         [](Scene& s) {
             s.seatShows(std::nullopt);
             const std::string system = s.rootOnlyLogFolder("var/lib/private");
             fs::remove_all(system + "/Kavro");
             s.root.write("home/user/.local/share/Kavro/Startup/boot-config.json",
                          "{\"enabled\": true, \"homeDirectory\": \"" + system + "\"}");
             s.giveToUser(s.home(".local"), s.user);
         },
         false,
         [](Scene& s, RootServerChild&) { EXPECT_TRUE(fs::is_empty(s.root.file("var/lib/private"))); }},
        {"nobody at the console and the user approved: the user's home",
         [](Scene& s) {
             s.seatShows(std::nullopt);
             s.approve(s.user);
         },
         true, nullptr},
        {"the other account at the console, the user approved: still the user's home",
         [](Scene& s) {
             s.seatShows(s.other.uid());
             s.approve(s.user);
         },
         true, nullptr},
        {"the log file is a link, so the shared log takes the lines",
         [](Scene& s) {
             s.root.write("victim", "root's");
             s.userLink(".local/state/Kavro/Logs/kavro-mac.log", s.root.file("victim"));
         },
         false, [](Scene& s, RootServerChild&) { EXPECT_EQ(s.root.read("victim"), "root's"); }},
        {"someone holds the lock of the log folder for ever", [](Scene&) {}, true,
         [](Scene& s, RootServerChild& server) {
             s.holdLock(s.home(".local/state/Kavro/Logs"), s.other);
             // Each connection queues lines behind the lock.
             for (int i = 0; i < 20; ++i) ASSERT_TRUE(requestOnce(server.socketPath(), ping()).reply);
             // They go to the shared log, each once its wait for the lock is over.
             EXPECT_TRUE(
                 waitForFileText(s.sharedLog(), "[INFO] [XPC][SECURITY] [root-server] accepted pid=", 120));
         }},
        {"the log file is a FIFO",
         [](Scene& s) {
             s.userFolder(".local/state/Kavro/Logs");
             ASSERT_EQ(::mkfifo(s.homeLog().c_str(), 0644), 0);
             s.giveToUser(s.homeLog(), s.user);
         },
         false, nullptr},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        Scene scene;
        ASSERT_EQ(scene.user.failure(), "");
        ASSERT_EQ(scene.other.failure(), "");
        attack.prepare(scene);
        auto server = scene.start(attack.logsAtHome ? scene.homeLog() : scene.sharedLog());
        // Not ready, as far as its log tells: the rows after this one still run.
        const bool ready = server->waitUntilReady();
        EXPECT_TRUE(ready) << server->log();
        if (ready) {
            if (attack.act) attack.act(scene, *server);
            // Still serving, and a termination signal still ends it at once.
            EXPECT_TRUE(requestOnce(server->socketPath(), ping()).reply) << server->log();
            // The service waits for its log half a second at most; a stuck log would keep it forever.
            EXPECT_EQ(terminate(*server, attack.name), std::optional<int>(0));
        }
        server.reset();
        expectNothingGivenAway(scene);
    }
}

// The link address the service gives the cable's interface is the one the approved user's
// desktop recorded: another account's newer start-up record, and her being at the console, change
// nothing. (A dummy interface of the service's own network namespace stands for the cable's.)
TEST_F(RootServerUserFilesTest, TheLinkAddressIsTheApprovedUsers) {
    Scene scene;
    ASSERT_EQ(scene.user.failure(), "");
    ASSERT_EQ(scene.other.failure(), "");
    scene.sysfs.addDevice("1-2", "067b", "27a5", {"kvusb9"});
    scene.keepServiceAlive();
    const struct {
        const ThrowAwayAccount& account;
        const char* updatedAt;
        const char* address;
    } records[] = {{scene.user, "100", "10.77.0.5"}, {scene.other, "900", "10.66.0.9"}};
    for (const auto& record : records) {
        const std::string home = record.account.home();
        const std::string startup =
            home.substr(scene.root.path().size() + 1) + "/.local/share/Kavro/Startup/";
        scene.root.write(startup + "boot-config.json",
                         std::string("{\"enabled\": true, \"gid\": 1, \"homeDirectory\": \"") + home +
                             "\", \"uid\": 1, \"updatedAt\": " + record.updatedAt + ", \"username\": \"x\"}");
        scene.root.write(
            startup + "kavro-network.json",
            std::string("{\"bsdName\": \"kvusb9\", \"displayName\": \"kvusb9\", \"ipAddress\": \"") +
                record.address + "\", \"subnetMask\": \"255.0.0.0\", \"updatedAt\": 0}");
        scene.giveToUser(home + "/.local", record.account);
    }
    scene.approve(scene.user);
    scene.seatShows(scene.other.uid());
    auto server = std::make_unique<RootServerChild>(
        RootServerChild::Options{KAVRO_EXECUTABLE_PATH,
                                 scene.root.path(),
                                 "",
                                 true,
                                 // Where dummy interfaces are missing, one end of a veth pair.
                                 {"/bin/sh", "-c",
                                  "{ ip link add kvusb9 type dummy || ip link add kvusb9 type veth peer name "
                                  "kvusb9p; } && exec \"$@\"",
                                  "sh"},
                                 scene.root.file("logind"),
                                 scene.homeLog()});
    ASSERT_TRUE(server->waitUntilReady()) << server->log() << scene.root.read("output.txt");
    EXPECT_TRUE(server->waitForLog("kavro route repaired name=kvusb9 ip=10.77.0.5 mask=255.0.0.0", 60))
        << server->log();
    EXPECT_FALSE(contains(server->log(), "10.66.0.9")) << server->log();
    EXPECT_EQ(terminate(*server, "after the repair"), std::optional<int>(0));
    EXPECT_FALSE(pathExists(scene.other.home() + "/.local/state")) << "her home took the log";
}

// Any user may connect to the socket: refusing them at a great rate neither
// grows the service nor pushes its launch line out of the log.
TEST_F(RootServerUserFilesTest, AFloodOfRefusedConnectionsCostsLittle) {
    Scene scene;
    ASSERT_EQ(scene.other.failure(), "");
    scene.keepServiceAlive();
    // Memory the service frees must show as freed: the address checker would otherwise hold it back.
    ScopedEnvironment checker("ASAN_OPTIONS", "quarantine_size_mb=1:thread_local_quarantine_size_kb=16");
    auto server = scene.start(scene.homeLog());
    ASSERT_TRUE(server->waitUntilReady()) << server->log();
    const size_t before = residentBytes(server->pid());
    const double cpuBefore = cpuSeconds(server->pid());
    const auto floodStart = SteadyClock::now();
    const std::string socketPath = server->socketPath();
    // The user who is not at the console connects and leaves, over and over (on a slow machine
    // for a few minutes at most).
    constexpr int floods = 4;
    constexpr int connectionsEach = 80000;
    const auto floodEnd = SteadyClock::now() + std::chrono::minutes(3);
    // What the children made, counted where the test sees it.
    auto* made = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(made, MAP_FAILED);
    new (made) std::atomic<int>(0);
    // Connects and leaves `count` times as the other user, in a child of its own.
    const auto refuseAsOther = [&](int count) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(scene.other.gid()) != 0 || ::setuid(scene.other.uid()) != 0) ::_exit(2);
            for (int n = 0; n < count && (n == 0 || n % 1000 != 0 || SteadyClock::now() < floodEnd); ++n) {
                const int fd = connectBare(socketPath);
                if (fd >= 0) ::close(fd);
                if (fd >= 0) made->fetch_add(1);
            }
            ::_exit(0);
        }
        return child;
    };
    std::vector<pid_t> children;
    for (int i = 0; i < floods; ++i) children.push_back(refuseAsOther(connectionsEach));
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::printf("[ flood    ] %d refused connections in %.1f s cost the service %.2f CPU seconds\n",
                made->load(), std::chrono::duration<double>(SteadyClock::now() - floodStart).count(),
                cpuSeconds(server->pid()) - cpuBefore);
    ASSERT_TRUE(requestOnce(socketPath, ping()).reply) << server->log();
    const size_t after = residentBytes(server->pid());
    EXPECT_LT(after, before + (20u << 20)) << "before=" << before << " after=" << after;
    // The count is written with the first refusal of the next ten-second window: on a fast machine
    // the flood ends inside its first window, so refusals go on, one at a time, until it shows.
    const auto countDeadline = SteadyClock::now() + std::chrono::seconds(60);
    while (!contains(server->log(), " suppressed=") && SteadyClock::now() < countDeadline) {
        const pid_t child = refuseAsOther(1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::string log = server->log();
    EXPECT_TRUE(contains(log, "launch version=20260825.5")) << "the launch line was pushed out";
    EXPECT_FALSE(pathExists(scene.homeLog() + ".old"));
    // A few lines per ten seconds, the rest counted.
    EXPECT_TRUE(contains(log, "[WARN] [XPC][SECURITY] [root-server] rejected pid=")) << log;
    EXPECT_TRUE(contains(log, " suppressed=")) << log;
    EXPECT_LT(split(log, '\n').size(), 200u) << log;
    EXPECT_EQ(terminate(*server, "after the flood"), std::optional<int>(0));
    ::munmap(made, sizeof(std::atomic<int>));
}

// An admitted client that holds every connection without a word loses them,
// and the desktop application gets in.
TEST_F(RootServerUserFilesTest, IdleConnectionsAreClosedSoTheRealClientIsServed) {
    Scene scene;
    scene.keepServiceAlive();
    auto server = scene.start(scene.homeLog());
    ASSERT_TRUE(server->waitUntilReady()) << server->log();
    std::vector<int> held;
    for (int i = 0; i < 32; ++i) {
        const int fd = connectBare(server->socketPath());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    ASSERT_TRUE(server->waitForLog("accepted pid=", 30));
    bool served = false;
    const auto end = SteadyClock::now() + std::chrono::seconds(90);
    while (!served && SteadyClock::now() < end) {
        served = requestOnce(server->socketPath(), ping(), 30).reply.has_value();
        // Refused while every place is held: asked again a little later.
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(served) << server->log();
    // The held connections were closed by the service.
    for (int fd : held) {
        timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
}

}  // namespace
}  // namespace kavro::test
