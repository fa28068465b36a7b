// A person's first run with the USB link service, with real kavro processes on
// a private Xvfb screen: the card's service row clears once the real
// `--service-job install` wrote its units; the window keeps painting and the
// tray menu answers while the administrator's prompt waits; a no, or Off
// chosen in the tray, is the person's answer at the next start. Each kavro
// runs in private mount and network namespaces laid out as the package
// installs it: the executable at /usr/bin/kavro, stand-ins for systemctl
// (records, changes nothing) and pkexec (records, waits as a prompt would,
// answers "dismissed") laid over /usr, and empty unit and state folders, so
// nothing of the machine's /etc or /var is touched. The prompt tests run
// kavro as an account without root, which is what makes it ask through pkexec.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/FileSystem.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "platform/UserDefaults.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/TemporaryDirectory.h"
#include "support/TestChildProcess.h"
#include "support/ThrowAwayAccount.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeStatusNotifierWatcher.h"
#include "support/x11/XvfbDisplay.h"
#include "ui/ScreenGrab.h"

extern char** environ;

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
// A sanitizer build of the whole program starting on a loaded machine; a passing run never waits it out.
constexpr double startSeconds = 120;
constexpr double stepSeconds = 30;
// How long the stand-in's first prompt stays open.
constexpr int promptSeconds = 20;

// The card's request buttons are the only pixels of this blue on the screen (the link below them is lighter).
int requestButtonPixels(const ScreenRegion& screen) {
    int count = 0;
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) {
            const auto [r, g, b] = screen.pixel(x, y);
            if (r < 40 && g > 110 && g < 155 && b > 225) ++count;
        }
    }
    return count;
}

// A session bus the account can reach too.
struct AccountBus {
    PrivateBus bus;
    AccountBus() {
        const std::string& address = bus.address();
        const auto start = address.find("path=");
        if (start == std::string::npos) return;
        const std::string path = address.substr(start + 5, address.find(',', start) - start - 5);
        ::chmod(parentPath(path).c_str(), 0711);
    }
};

class FirstRunServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for the private mount and network namespaces";
        for (const char* tool : {"unshare", "nsenter", "setpriv", "xdotool"}) {
            if (executableInPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
        }
        // The account reaches its home, the records and the stand-ins through this folder.
        ::chmod(folder.path().c_str(), 0755);
        for (const char* sub : {"stub", "stub/usr", "stub/usr/bin"}) {
            std::filesystem::create_directories(folder.file(sub));
            ::chmod(folder.file(sub).c_str(), 0755);
        }
        std::filesystem::create_directories(folder.file("records"));
        ::chmod(folder.file("records").c_str(), 0777);
        // The mount point of the executable.
        folder.write("stub/usr/bin/kavro", "");
        ::chmod(folder.file("stub/usr/bin/kavro").c_str(), 0755);
        folder.write("stub/usr/bin/systemctl",
                     "#!/bin/sh\necho \"$*\" >> " + folder.file("records/systemctl.log") + "\nexit 0\n");
        // One prompt at a time is checked with a lock folder; the first one waits as long as pkexec.wait
        // says.
        const std::string records = folder.file("records");
        folder.write(
            "stub/usr/bin/pkexec",
            "#!/bin/sh\nr=" + records +
                "\nmkdir $r/pkexec.lock 2>/dev/null || echo overlap >> $r/pkexec.log\n"
                "n=$(cat $r/pkexec.count 2>/dev/null || echo 0); n=$((n+1)); echo $n > $r/pkexec.count\n"
                "echo \"start $n $*\" >> $r/pkexec.log\n"
                "if [ $n = 1 ] && [ -e $r/pkexec.wait ]; then sleep $(cat $r/pkexec.wait); fi\n"
                "echo \"end $n\" >> $r/pkexec.log\nrmdir $r/pkexec.lock\n"
                "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n");
        for (const char* tool : {"systemctl", "pkexec"})
            ::chmod(folder.file(std::string("stub/usr/bin/") + tool).c_str(), 0755);
        std::filesystem::create_directories(folder.file("home/run"));
        ::chmod(folder.file("home/run").c_str(), 0700);
        // The layout must be possible here, or the tests would show nothing.
        const ProcessResult probe =
            runProcess({"unshare", "-m", "sh", "-c", namespaceSetup() + "test -x /usr/bin/pkexec"});
        if (!probe.succeeded())
            GTEST_SKIP() << "no overlay mount in a private namespace: " << probe.standardError;
        screen = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{1024, 768});
        KAVRO_REQUIRE_XVFB(*screen);
    }
    void TearDown() override {
        endProcesses(processes, HasFailure());
        if (HasFailure()) std::printf("--- pkexec:\n%s\n", records("pkexec.log").c_str());
    }

    // The package's layout over /usr, and the machine's unit and state folders empty and private.
    std::string namespaceSetup() const {
        return "set -e; mount --make-rprivate /; mount -t overlay overlay -o lowerdir=" +
               folder.file("stub/usr") + ":/usr /usr; mount --bind " + kavroPath +
               " /usr/bin/kavro; mount -t tmpfs -o mode=755 none /etc/systemd/system; "
               "mount -t tmpfs -o mode=755 none /var/lib; ";
    }

    // A kavro in namespaces of its own: the installed one run by the account, or (as root) this build's
    // own, which lies outside /usr and /opt and so registers nothing itself.
    // A person's desktop: a real account (the session bus admits only accounts the password database
    // knows) whose home is the test's, a session bus and a status area on it. Skips where accounts
    // cannot be made.
    void makePersonsDesktop() {
        if (const std::string why = ThrowAwayAccount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        person = std::make_unique<ThrowAwayAccount>(folder.file("home"));
        if (!person->failure().empty()) GTEST_SKIP() << person->failure();
        session = std::make_unique<AccountBus>();
        KAVRO_REQUIRE_PRIVATE_BUS(session->bus);
        watcher = std::make_unique<FakeStatusNotifierWatcher>(session->bus.address());
        ASSERT_TRUE(watcher->isReady());
    }
    const std::string& busAddress() const { return session->bus.address(); }

    ChildProcess& startKavro(bool asAccount, const std::string& busAddress = "disabled:") {
        // The home is its user's: root refuses to write into another account's.
        const uint32_t owner = asAccount ? person->uid() : 0;
        const uint32_t group = asAccount ? person->gid() : 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.file("home")))
            ::lchown(entry.path().c_str(), owner, group);
        ::chown(folder.file("home").c_str(), owner, group);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!startsWith(text, "KAVRO_") && !startsWith(text, "HOME=") && !startsWith(text, "DISPLAY=") &&
                !startsWith(text, "DBUS_SESSION_BUS_ADDRESS=") && !startsWith(text, "XDG_") &&
                !startsWith(text, "ASAN_OPTIONS=") && !startsWith(text, "USER="))
                environment.push_back(text);
        }
        environment.insert(environment.end(),
                           {"HOME=" + folder.file("home"), "XDG_RUNTIME_DIR=" + folder.file("home/run"),
                            "DISPLAY=" + screen->display(), "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                            "KAVRO_LOG_DIRECTORY=" + folder.file("home/logs"), "KAVRO_DIAGNOSTIC_MODE=1",
                            // Qt's D-Bus keeps buffers for the life of the process, which the leak checker
                            // would count at exit; memory errors are still checked.
                            "ASAN_OPTIONS=detect_leaks=0"});
        std::vector<std::string> arguments{
            "unshare", "-m", "-n", "sh", "-c", namespaceSetup() + "exec \"$@\"", "sh"};
        if (asAccount) {
            arguments.insert(arguments.end(), {"setpriv", "--reuid=" + std::to_string(person->uid()),
                                               "--regid=" + std::to_string(person->gid()), "--clear-groups",
                                               "/usr/bin/kavro"});
        } else {
            arguments.push_back(kavroPath);
        }
        processes.push_back(std::make_unique<ChildProcess>(arguments, environment));
        return *processes.back();
    }
    std::string records(const std::string& name) const {
        return readFile(folder.file("records/" + name)).value_or("");
    }
    std::optional<ScreenRegion> wholeScreen() const {
        return grabScreenRegion(0, 0, 1024, 768, screen->display());
    }
    bool serviceRowShown() const {
        const auto shot = wholeScreen();
        return shot && requestButtonPixels(*shot) > 50;
    }
    // The user's supervisor agent, which would start the application at login.
    std::vector<std::string> userAgentUnits() const {
        std::vector<std::string> units;
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(folder.file("home/.config/systemd/user"), ignored)) {
            if (startsWith(entry.path().filename().string(), "com.brenlow.kavro.uisupervisor.user"))
                units.push_back(entry.path().filename().string());
        }
        return units;
    }

    TemporaryDirectory folder;
    std::unique_ptr<ThrowAwayAccount> person;
    std::unique_ptr<AccountBus> session;
    std::unique_ptr<FakeStatusNotifierWatcher> watcher;
    std::unique_ptr<XvfbDisplay> screen;
    std::vector<std::unique_ptr<ChildProcess>> processes;
};

// The start-up switch's "On" entry: 1 when it is checked.
std::optional<int32_t> startupSwitch(const TrayMenuNode& menu) {
    for (const auto& [group, on] : {std::pair{"开机启动", "开启"}, std::pair{"Start with System", "On"}}) {
        if (const TrayMenuNode* node = menu.child(group)) {
            if (const TrayMenuNode* entry = node->child(on)) return entry->toggleState;
        }
    }
    return std::nullopt;
}

TEST_F(FirstRunServiceTest, TheCardsServiceRowClearsOnceTheServiceJobWroteItsUnits) {
    ChildProcess& kavro = startKavro(false);
    ASSERT_TRUE(waitUntil([&] { return serviceRowShown(); }, startSeconds))
        << "the card never showed the service row";
    // The installed executable's own command, as pkexec runs it, in kavro's mount namespace.
    const ProcessResult install = runProcess({"nsenter", "-t", std::to_string(kavro.pid()), "-m", "--", "env",
                                              "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "/usr/bin/kavro",
                                              "--service-job", "install", "com.brenlow.kavro.usb-server"});
    ASSERT_TRUE(install.succeeded()) << install.standardOutput << install.standardError;
    EXPECT_TRUE(contains(records("systemctl.log"), "enable --now com.brenlow.kavro.usb-server.socket"));
    // The permission monitor looks every 2 s.
    EXPECT_TRUE(waitUntil([&] { return !serviceRowShown(); }, stepSeconds))
        << "the service row stayed after the units were written";
}

TEST_F(FirstRunServiceTest, TheWindowPaintsAndTheTrayMenuAnswersWhileTheAdministratorPromptWaits) {
    makePersonsDesktop();
    if (IsSkipped() || HasFatalFailure()) return;
    folder.write("records/pkexec.wait", std::to_string(promptSeconds) + "\n");
    startKavro(true, busAddress());
    ASSERT_TRUE(waitUntil([&] { return contains(records("pkexec.log"), "start 1 "); }, startSeconds))
        << "the first start did not ask";

    // While the prompt is open: the tray item is there and its menu answers ...
    const auto item = watcher->waitForItem(stepSeconds);
    ASSERT_TRUE(item) << "no tray item registered while the prompt was open";
    std::string failure;
    auto menu = readTrayMenu(busAddress(), *item, failure);
    ASSERT_TRUE(menu) << failure;
    const TrayMenuNode* languages = menu->child("语言设置");
    ASSERT_NE(languages, nullptr);
    ASSERT_NE(languages->child("English"), nullptr);
    // ... and a choice in it is painted in the window at once.
    ASSERT_TRUE(waitUntil([&] { return serviceRowShown(); }, stepSeconds)) << "no card on the screen";
    const auto before = wholeScreen();
    ASSERT_TRUE(before);
    ASSERT_TRUE(clickMenuItem(busAddress(), *item, languages->child("English")->id, failure)) << failure;
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto now = wholeScreen();
            return now && now->rgb != before->rgb && requestButtonPixels(*now) > 50;
        },
        stepSeconds))
        << "the window did not repaint in English";
    // The person turns start-up on meanwhile: no second prompt opens beside the first.
    menu = readTrayMenuWhen(
        busAddress(), *item, [](const TrayMenuNode& m) { return m.child("Start with System"); }, stepSeconds,
        failure);
    ASSERT_TRUE(menu && menu->child("Start with System")) << failure;
    ASSERT_TRUE(
        clickMenuItem(busAddress(), *item, menu->child("Start with System")->child("On")->id, failure))
        << failure;
    EXPECT_FALSE(contains(records("pkexec.log"), "end 1")) << "all of it waited for the prompt";

    // Once the first prompt is answered, the switch's own request asks, after it.
    ASSERT_TRUE(
        waitUntil([&] { return contains(records("pkexec.log"), "end 2"); }, promptSeconds + startSeconds));
    const auto prompts = split(records("pkexec.log"), '\n');
    ASSERT_GE(prompts.size(), 4u) << records("pkexec.log");
    EXPECT_EQ(prompts[0], "start 1 /usr/bin/kavro --service-job install com.brenlow.kavro.usb-server");
    EXPECT_EQ(prompts[1], "end 1");
    EXPECT_TRUE(startsWith(prompts[2], "start 2 /usr/bin/kavro --service-job ")) << prompts[2];
    EXPECT_EQ(prompts[3], "end 2");
    EXPECT_FALSE(contains(records("pkexec.log"), "overlap"));
}

TEST_F(FirstRunServiceTest, ANoOrOffIsThePersonsAnswerAndTheNextStartAsksNothing) {
    makePersonsDesktop();
    if (IsSkipped() || HasFatalFailure()) return;
    ChildProcess& first = startKavro(true, busAddress());
    ASSERT_TRUE(first.waitFor("stage=UI:S04 service-maintenance-result", startSeconds));
    // The first start asked once, and the person said no.
    EXPECT_EQ(records("pkexec.count"), "1\n");
    const auto item = watcher->waitForItem(stepSeconds);
    ASSERT_TRUE(item);
    // The switch and the units agree: start-up is off, and nothing would start kavro at login.
    std::string failure;
    auto menu = readTrayMenuWhen(
        busAddress(), *item, [](const TrayMenuNode& m) { return startupSwitch(m) == 0; }, stepSeconds,
        failure);
    ASSERT_TRUE(menu) << failure;
    ASSERT_EQ(startupSwitch(*menu), 0) << "the switch does not show off";
    EXPECT_TRUE(userAgentUnits().empty()) << join(userAgentUnits(), " ");

    // Off, chosen in the tray, then Exit.
    ASSERT_TRUE(clickMenuItem(busAddress(), *item, menu->child("开机启动")->child("关闭")->id, failure))
        << failure;
    const platform::UserDefaults defaults(folder.file("home/.config/Kavro/defaults.json"));
    ASSERT_TRUE(waitUntil(
        [&] {
            return defaults.value("kavro.startup.explicitPreference") == std::optional<Json>(Json(false));
        },
        stepSeconds))
        << readFile(defaults.path()).value_or("");
    ASSERT_TRUE(clickMenuItem(busAddress(), *item, menu->child("退出")->id, failure)) << failure;
    ASSERT_TRUE(waitUntil([&] { return first.hasEnded(); }, stepSeconds));

    ChildProcess& second = startKavro(true, busAddress());
    ASSERT_TRUE(second.waitFor("stage=UI:S04 service-maintenance-result", startSeconds));
    EXPECT_EQ(records("pkexec.count"), "1\n") << "the next start asked again";
    EXPECT_TRUE(userAgentUnits().empty());
}

}  // namespace
}  // namespace kavro::test
