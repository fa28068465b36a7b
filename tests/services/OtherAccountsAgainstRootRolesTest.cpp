// The background roles against a second local account, as real processes:
// the login-window helper and the boot service run as root in mount and
// network namespaces of their own, where logind's seat files (faked) show the
// display manager's greeter or a user's session on a private Xvfb that lets
// in only holders of its cookie; the user-interface supervisor runs as the
// user of that session. Three throw-away accounts: the display manager's,
// the user an administrator approved (whose home lies outside /home), and
// another user who tries to steer the roles or catch what they send.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "base/FileSystem.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "base/Time.h"
#include "startup/ProcessRole.h"
#include "support/TemporaryDirectory.h"
#include "support/TestChildProcess.h"
#include "support/ThrowAwayAccount.h"
#include "support/fakes/FakeLogindSeat.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDesk.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

const std::string kavroPath = KAVRO_EXECUTABLE;
const std::string squatterPath = KAVRO_ABSTRACT_SOCKET_SQUATTER;
constexpr double stepSeconds = 60;
const std::string cookie = "5f1d8c0e2a7b4936";
const std::string bootToken = "boot-of-this-test";

// An authority file with one cookie for any display, as display managers write for their servers.
std::string authorityBytes() {
    std::string bytes = {'\xFF', '\xFF'};
    for (const std::string& text :
         {std::string(), std::string(), std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
        bytes.push_back(static_cast<char>(text.size() >> 8));
        bytes.push_back(static_cast<char>(text.size() & 0xFF));
        bytes += text;
    }
    return bytes;
}

// The path and everything below it become the account's.
void giveTo(const std::string& path, const ThrowAwayAccount& account) {
    ::lchown(path.c_str(), account.uid(), account.gid());
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ::lchown(entry.path().c_str(), account.uid(), account.gid());
    }
}

std::vector<std::string> asAccount(const ThrowAwayAccount& account, const std::vector<std::string>& command) {
    std::vector<std::string> arguments{executableInPath("setpriv"),
                                       "--reuid=" + std::to_string(account.uid()),
                                       "--regid=" + std::to_string(account.gid()), "--clear-groups"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

// A process that lives until the test ends; -1 when it could not be started.
pid_t startLingering(const std::vector<std::string>& arguments) {
    return startChild(arguments, {"PATH=/usr/bin:/bin"});
}

class OtherAccountsAgainstRootRolesTest : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = ThrowAwayAccount::unavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        if (const std::string closed = folderClosedToOthers(kavroPath); !closed.empty())
            GTEST_SKIP() << "the accounts cannot reach " << kavroPath << " (" << closed << ")";
        std::string reason;
        links = NetworkNamespacePair::create(reason);
        if (!links) GTEST_SKIP() << reason;
        ::chmod(folder.path().c_str(), 0755);
        system = folder.file("system");
        createDirectories(system + "/var/lib/kavro/shared", 0755);
        createDirectories(system + "/home", 0755);
        createDirectories(system + "/var/home", 0755);
        ASSERT_FALSE(writeFileAtomically(system + "/var/lib/kavro/shared/server.keepalive", "enabled\n"));
        createDirectories(system + "/proc/sys/kernel/random");
        ASSERT_FALSE(writeFileAtomically(system + "/proc/sys/kernel/random/boot_id", bootToken + "\n"));
        rootHome = folder.file("root");
        createDirectories(rootHome, 0700);

        greeter = std::make_unique<ThrowAwayAccount>(folder.file("greeter"));
        user = std::make_unique<ThrowAwayAccount>(system + "/var/home/user");
        other = std::make_unique<ThrowAwayAccount>(system + "/home/other");
        for (const auto* account : {greeter.get(), user.get(), other.get()}) {
            ASSERT_EQ(account->failure(), "");
            account->ownHome();
        }
        seat = std::make_unique<FakeLogindSeat>(folder.file("logind"));
        // The display manager's process that leads the session: root's, without XAUTHORITY.
        leader = startLingering({"/bin/sleep", "3600"});
        ASSERT_GT(leader, 0);
        // A display number of this test's own, to be named before its server starts.
        for (int number = 600 + ::getpid() % 200; number < 1000 && !displayNumber; ++number) {
            if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) &&
                !fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
                displayNumber = number;
        }
        ASSERT_TRUE(displayNumber);
        display = ":" + std::to_string(*displayNumber);
    }
    void TearDown() override {
        for (pid_t pid : lingering) endChild(pid);
        if (leader > 0) endChild(leader);
    }

    // The display's X server, run by `account` with its cookie file (in its home, its own), listening
    // on the path socket only.
    void startXServer(const ThrowAwayAccount& account) {
        authorityPath = account.home() + "/Xauthority";
        ASSERT_FALSE(writeFileAtomically(authorityPath, authorityBytes(), 0600));
        giveTo(authorityPath, account);
        XvfbDisplay::Options options{640, 480, 20, authorityPath};
        options.displayNumber = displayNumber;
        options.prefix = asAccount(account, {});
        options.pathSocketOnly = true;
        xvfb = std::make_unique<XvfbDisplay>(options);
        ASSERT_TRUE(xvfb->isRunning()) << xvfb->failure();
    }
    // Another account's process whose command line names the display and an authority of hers: a FIFO.
    void startDecoy() {
        const std::string fifo = other->home() + "/x.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        giveTo(fifo, *other);
        const pid_t decoy = startLingering(
            asAccount(*other, {"/bin/sh", "-c", "sleep 3600; :", "decoy", display, "-auth", fifo}));
        ASSERT_GT(decoy, 0);
        lingering.push_back(decoy);
    }
    // An account's start-up record (enabled, this installation), written into its home as it would.
    void writeRecord(const ThrowAwayAccount& account, double updatedAt) {
        const std::string startup = account.home() + "/.local/share/Kavro/Startup";
        createDirectories(startup, 0755);
        ASSERT_FALSE(writeFileAtomically(
            startup + "/boot-config.json",
            "{\"appVersion\": \"20260825.5\", \"bundlePath\": \"" + appBundlePathForExecutable(kavroPath) +
                "\", \"enabled\": true, \"gid\": " + std::to_string(account.gid()) +
                ", \"homeDirectory\": \"" + account.home() + "\", \"uid\": " + std::to_string(account.uid()) +
                ", \"updatedAt\": " + std::to_string(updatedAt) + ", \"username\": \"" + account.name() +
                "\"}\n"));
        giveTo(account.home() + "/.local", account);
    }
    // What `pkexec kavro --service-job install …` records for the account that asked.
    void approve(const ThrowAwayAccount& account) const {
        ASSERT_FALSE(writeFileAtomically(system + "/var/lib/kavro/startup-user.json",
                                         "{\"uid\": " + std::to_string(account.uid()) + "}\n"));
    }
    void showGreeter() const { seat->show(FakeLogindSession{greeter->uid(), "greeter", display, leader}); }

    std::unique_ptr<ChildProcess> startRootRole(const std::string& role) {
        return links->spawn(
            links->peerName(),
            seat->command({"env", "-u", "DISPLAY", "-u", "XAUTHORITY", "HOME=" + rootHome,
                           "KAVRO_SYSTEM_ROOT=" + system, "KAVRO_DIAGNOSTIC_MODE=1", kavroPath, role}));
    }

    std::string startupFile(const ThrowAwayAccount& account, const std::string& name) const {
        return account.home() + "/.local/share/Kavro/Startup/" + name;
    }

    std::string sharedFolder() const { return system + "/var/lib/kavro/shared"; }
    std::string marker() const { return sharedFolder() + "/server.keepalive"; }
    static std::optional<struct stat> statOf(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        return st;
    }
    // A shell command run as the account; true when it succeeded.
    static bool runAs(const ThrowAwayAccount& account, const std::string& command) {
        return runProcess(asAccount(account, {"/bin/sh", "-c", command})).succeeded();
    }
    // The shared folder as an earlier version left it, open to every user, and a marker of the
    // account's in it.
    void plantMarker(const ThrowAwayAccount& account) {
        ::unlink(marker().c_str());
        ASSERT_EQ(::chmod(sharedFolder().c_str(), 01777), 0);
        ASSERT_TRUE(runAs(account, "printf 'enabled\\n' > '" + marker() + "'"));
        const auto planted = statOf(marker());
        ASSERT_TRUE(planted && planted->st_uid == account.uid());
    }
    // `kavro --service-job keepalive on|off` as pkexec runs it once an administrator approved the
    // account's request: as root, with the account named; in a mount namespace of its own where the
    // system's state folder is this test's.
    ProcessResult approvedSwitch(const ThrowAwayAccount& account, const std::string& state) const {
        return runProcess(
            {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs none /var/lib && mkdir /var/lib/kavro && mount --bind \"$0\" /var/lib/kavro && "
             "exec env -i PKEXEC_UID=\"$1\" \"$2\" --service-job keepalive \"$3\"",
             system + "/var/lib/kavro", std::to_string(account.uid()), kavroPath, state},
            ProcessOptions{.timeoutSeconds = stepSeconds, .mergeStandardError = true});
    }
    // The login-window helper serving the greeter, then the approved user's session on the console,
    // and SIGTERM once the helper has seen that user; its pid, -1 when it did not get that far.
    pid_t signalHelperDuringTheLogin(ChildProcess& helper) {
        const auto started = helper.waitFor("helper start pid=", stepSeconds);
        EXPECT_TRUE(started) << helper.transcript();
        if (!started) return -1;
        EXPECT_TRUE(helper.waitFor("[STARTUP][LOGINWINDOW_STATUS] [bg] state=READY", stepSeconds))
            << helper.transcript();
        seat->show(FakeLogindSession{user->uid(), "user", display, leader});
        EXPECT_TRUE(helper.waitFor("graphical user active;", stepSeconds)) << helper.transcript();
        std::smatch match;
        std::regex_search(started->text, match, std::regex("helper start pid=([0-9]+)"));
        if (match.empty()) return -1;
        const pid_t pid = std::stoi(match[1]);
        EXPECT_EQ(::kill(pid, SIGTERM), 0);
        return pid;
    }
    std::unique_ptr<ChildProcess> startHelperAtTheGreeter() {
        startXServer(*greeter);
        showGreeter();
        return startRootRole("--loginwindow-helper");
    }
    std::string helperStatus() const {
        return readFile(startupFile(*user, "loginwindow-server.status")).value_or("");
    }

    TemporaryDirectory folder;
    std::unique_ptr<NetworkNamespacePair> links;
    std::string system;
    std::string rootHome;
    // Declared after the folder so that they go first.
    std::unique_ptr<ThrowAwayAccount> greeter;
    std::unique_ptr<ThrowAwayAccount> user;
    std::unique_ptr<ThrowAwayAccount> other;
    std::unique_ptr<FakeLogindSeat> seat;
    pid_t leader = -1;
    std::vector<pid_t> lingering;
    std::optional<int> displayNumber;
    std::string display;
    std::string authorityPath;
    std::unique_ptr<XvfbDisplay> xvfb;
};

// The session leader has no XAUTHORITY, as display managers start it; another account runs a
// process that names the display and a FIFO of hers as its authority before the X server starts.
// The helper takes the greeter's cookie from the server behind the display's socket only.
TEST_F(OtherAccountsAgainstRootRolesTest, HelperTakesTheGreetersAuthorityFromTheServerOfTheDisplay) {
    approve(*user);
    writeRecord(*user, 100);
    startDecoy();
    startXServer(*greeter);
    showGreeter();
    auto helper = startRootRole("--loginwindow-helper");
    ASSERT_TRUE(helper->started());
    EXPECT_TRUE(helper->waitFor("role=legacy-helper capable=1", stepSeconds)) << helper->transcript();
    EXPECT_TRUE(helper->waitFor("role=legacy-helper action=claimed", stepSeconds)) << helper->transcript();
    EXPECT_FALSE(contains(helper->transcript(), "x.fifo")) << helper->transcript();
}

// The X server listens on its path socket only; another account has bound the abstract name of the
// same text in the helper's network namespace first. Nothing of root's reaches her listener.
TEST_F(OtherAccountsAgainstRootRolesTest, HelperReachesTheGreeterThroughThePathSocketOnly) {
    approve(*user);
    writeRecord(*user, 100);
    startXServer(*greeter);
    showGreeter();
    auto squatter =
        links->spawn(links->peerName(),
                     asAccount(*other, {squatterPath, "/tmp/.X11-unix/X" + std::to_string(*displayNumber)}));
    ASSERT_TRUE(squatter->waitFor("listening", stepSeconds)) << squatter->transcript();
    auto helper = startRootRole("--loginwindow-helper");
    ASSERT_TRUE(helper->started());
    EXPECT_TRUE(helper->waitFor("role=legacy-helper action=claimed", stepSeconds)) << helper->transcript();
    // The helper's probes of the login screen open further connections meanwhile.
    EXPECT_TRUE(helper->waitFor("stage=LOGIN:S09 loginwindow-ready", stepSeconds)) << helper->transcript();
    EXPECT_FALSE(squatter->waitFor("connection", 1)) << squatter->transcript();
}

// The approved user (home outside /home) is the only one the helper serves: another account's newer
// record, her request for the link and her development pause change nothing, and nothing is
// written into her home.
TEST_F(OtherAccountsAgainstRootRolesTest, HelperServesTheApprovedUserOnly) {
    approve(*user);
    writeRecord(*user, 100);
    writeRecord(*other, 900);
    const pid_t hers = startLingering(asAccount(*other, {"/bin/sleep", "3600"}));
    ASSERT_GT(hers, 0);
    lingering.push_back(hers);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::map<std::string, std::string> planted{
        // Good for half a minute from a few seconds on.
        {"ui-handoff.request", "time=2026-01-01T00:00:00Z epoch=" + std::to_string(now + 5) +
                                   " pid=" + std::to_string(hers) + "\n"},
        {"development-background-pause.json", "{\"bootToken\": \"" + bootToken +
                                                  "\", \"createdAt\": 0, \"executablePath\": \"" + kavroPath +
                                                  "\", \"pid\": " + std::to_string(hers) + "}\n"}};
    for (const auto& [name, text] : planted) {
        ASSERT_FALSE(writeFileAtomically(startupFile(*other, name), text));
        giveTo(startupFile(*other, name), *other);
    }
    startXServer(*greeter);
    showGreeter();
    auto helper = startRootRole("--loginwindow-helper");
    ASSERT_TRUE(helper->started());
    EXPECT_TRUE(
        helper->waitFor("stage=LOGIN:S02 config-valid user=" + user->name() + " enabled=1", stepSeconds))
        << helper->transcript();
    ASSERT_TRUE(helper->waitFor("[STARTUP][LOGINWINDOW_STATUS] [bg] state=READY", stepSeconds))
        << helper->transcript();
    EXPECT_TRUE(
        contains(readFile(startupFile(*user, "loginwindow-server.status")).value_or(""), "state=READY"));
    EXPECT_TRUE(contains(readFile(user->home() + "/.local/state/Kavro/Logs/kavro-mac.log").value_or(""),
                         "config-valid user=" + user->name()));
    // Ticks went by with her request in place: the helper still serves the login screen.
    EXPECT_FALSE(contains(helper->transcript(), "handoff-stop")) << helper->transcript();
    for (const auto& [name, text] : planted) EXPECT_EQ(readFile(startupFile(*other, name)), text) << name;
    EXPECT_FALSE(fs::exists(other->home() + "/.local/state"));
    EXPECT_FALSE(fs::exists(startupFile(*other, "loginwindow-server.status")));
}

// The supervisor of the user's session (leader without XAUTHORITY, the X server the display
// manager started for the user) launches the desktop application with that server's authority,
// not with the FIFO another account's process names for the display.
TEST_F(OtherAccountsAgainstRootRolesTest, SupervisorLaunchesTheDesktopWithTheSessionsAuthority) {
    writeRecord(*user, 100);
    startDecoy();
    startXServer(*user);
    seat->show(FakeLogindSession{user->uid(), "user", display, leader});
    const std::string runtime = folder.file("runtime");
    createDirectories(runtime, 0700);
    giveTo(runtime, *user);
    auto supervisor = links->spawn(
        links->peerName(),
        seat->command(asAccount(*user, {"env", "-u", "DISPLAY", "-u", "XAUTHORITY", "HOME=" + user->home(),
                                        "XDG_RUNTIME_DIR=" + runtime, "KAVRO_HEADLESS=1",
                                        "KAVRO_DIAGNOSTIC_MODE=1", kavroPath, "--ui-supervisor"})));
    const auto started = supervisor->waitFor("UI started pid=", stepSeconds);
    ASSERT_TRUE(started) << supervisor->transcript();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(started->text, match, std::regex("UI started pid=([0-9]+)")));
    const pid_t desktop = std::stoi(match[1]);
    std::map<std::string, std::string> environment;
    for (const auto& entry :
         split(readFile("/proc/" + std::to_string(desktop) + "/environ").value_or(""), '\0')) {
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    EXPECT_EQ(environment["DISPLAY"], display);
    EXPECT_EQ(environment["XAUTHORITY"], authorityPath);
    ::kill(desktop, SIGTERM);
}

// The boot service follows the approved user too: another account's newer record and her
// development pause neither become its configuration nor stop it.
TEST_F(OtherAccountsAgainstRootRolesTest, BootServiceFollowsTheApprovedUserOnly) {
    approve(*user);
    writeRecord(*user, 100);
    writeRecord(*other, 900);
    const std::string pause = "{\"bootToken\": \"" + bootToken +
                              "\", \"createdAt\": 0, \"executablePath\": \"" + kavroPath +
                              "\", \"pid\": 1}\n";
    ASSERT_FALSE(writeFileAtomically(startupFile(*other, "development-background-pause.json"), pause));
    giveTo(startupFile(*other, "development-background-pause.json"), *other);
    showGreeter();
    auto boot = startRootRole("--boot-service");
    ASSERT_TRUE(boot->started());
    EXPECT_TRUE(boot->waitFor("daemon start pid=", stepSeconds)) << boot->transcript();
    EXPECT_TRUE(contains(boot->transcript(),
                         " configured_user=" + user->name() + " configured_home=" + user->home() + " "))
        << boot->transcript();
    // The log file is written from a queue, after the line reached stderr.
    const std::string log = user->home() + "/.local/state/Kavro/Logs/kavro-mac.log";
    EXPECT_TRUE(
        waitFor([&] { return contains(readFile(log).value_or(""), "role=coordinator-only"); }, stepSeconds))
        << readFile(log).value_or("(no log file)");
    EXPECT_EQ(readFile(startupFile(*other, "development-background-pause.json")), pause);
    EXPECT_FALSE(fs::exists(other->home() + "/.local/state"));
}

// A keep-alive marker that another account put in the shared folder while an earlier version left
// it open to every user, still there after the folder was closed: the login-window helper does not
// take it for start-up enabled (SIGTERM during a login stops it at once instead of waiting for the
// desktop), and the boot service puts root's marker in its place. She can write there no more.
TEST_F(OtherAccountsAgainstRootRolesTest, AMarkerOfAnotherAccountSwitchesNothingOn) {
    approve(*user);
    writeRecord(*user, 100);
    plantMarker(*other);
    // As the service job's install leaves the folder: root's alone.
    ASSERT_EQ(::chmod(sharedFolder().c_str(), 0755), 0);
    auto helper = startHelperAtTheGreeter();
    ASSERT_TRUE(helper->started());
    const pid_t pid = signalHelperDuringTheLogin(*helper);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(helper->waitFor("helper exit-success reason=", stepSeconds)) << helper->transcript();
    EXPECT_TRUE(contains(helperStatus(), "state=STOPPED_AFTER_HANDOFF detail=pid=" + std::to_string(pid) +
                                             " reason=signal 15 "))
        << helperStatus();
    helper->finish(20);

    auto boot = startRootRole("--boot-service");
    ASSERT_TRUE(boot->started());
    EXPECT_TRUE(waitFor(
        [&] {
            const auto st = statOf(marker());
            return st && st->st_uid == 0;
        },
        stepSeconds))
        << boot->transcript();
    EXPECT_EQ(readFile(marker()), "enabled\n");
    EXPECT_FALSE(runAs(*other, "rm -f '" + marker() + "'"));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_FALSE(runAs(*other, ": > '" + sharedFolder() + "/another'"));
}

// The approved user's start-up switch writes and removes the marker through the service job, as
// root, whatever another account left in the folder; the helper takes root's marker for start-up
// enabled. The account's own process is refused the job.
TEST_F(OtherAccountsAgainstRootRolesTest, TheApprovedSwitchWritesAndRemovesTheMarkerAsRoot) {
    approve(*user);
    writeRecord(*user, 100);
    plantMarker(*other);
    ProcessResult on = approvedSwitch(*user, "on");
    ASSERT_TRUE(on.succeeded()) << on.standardOutput;
    EXPECT_EQ(trimmed(on.standardOutput), "marker written");
    const auto written = statOf(marker());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->st_uid, 0u);
    EXPECT_EQ(readFile(marker()), "enabled\n");
    const auto folder = statOf(sharedFolder());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->st_mode & 07777, 0755u);
    EXPECT_FALSE(runAs(*other, "rm -f '" + marker() + "'"));

    auto helper = startHelperAtTheGreeter();
    ASSERT_TRUE(helper->started());
    const pid_t pid = signalHelperDuringTheLogin(*helper);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitFor([&] { return contains(helperStatus(), "state=DESKTOP_HANDOFF_WAIT"); }, stepSeconds))
        << helper->transcript();

    EXPECT_NE(runProcess(asAccount(*user, {kavroPath, "--service-job", "keepalive", "off"})).exitStatus, 0);
    EXPECT_TRUE(fs::exists(marker()));
    const ProcessResult off = approvedSwitch(*user, "off");
    EXPECT_TRUE(off.succeeded()) << off.standardOutput;
    EXPECT_EQ(trimmed(off.standardOutput), "marker removed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
}

}  // namespace
}  // namespace kavro::test
