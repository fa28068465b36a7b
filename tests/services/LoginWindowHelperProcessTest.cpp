// The login-window helper as a real root process in one network namespace,
// in front of a private Xvfb screen that stands for the display manager's
// login screen (the greeter session is the console-session stand-in), with
// the start-up record of a throw-away account whose home lies below a private
// system root: it wins the graphics election and serves an independent
// controller in the other namespace, which sees its screen; then the desktop
// application of that user asks for the link, the helper hands the ports
// over, writes its release marker and ends with 0, and the desktop
// application takes the ports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "startup/ProcessRole.h"
#include "support/PaintedDisplayLinkTest.h"
#include "support/TemporaryDirectory.h"
#include "support/ThrowAwayAccount.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
const std::string controllerPath = KAVRO_REMOTE_CONTROLLER;
constexpr double stepSeconds = 30;

class LoginWindowHelperProcessTest : public PaintedDisplayLinkTest {
  protected:
    void SetUp() override {
        if (const auto reason = ThrowAwayAccount::unavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        if (const std::string closed = folderClosedToOthers(kavroPath); !closed.empty())
            GTEST_SKIP() << "the desktop's user cannot reach " << kavroPath << " (" << closed << ")";
        PaintedDisplayLinkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;

        system = folder.file("system");
        // A real account rather than a password file mounted over /etc/passwd in the namespace: useradd and
        // userdel of tests running beside this one replace /etc/passwd by rename, and that detaches such a
        // mount, so the helper would lose sight of its user.
        user = std::make_unique<ThrowAwayAccount>(system + "/home/tester");
        ASSERT_EQ(user->failure(), "");
        home = user->home();
        const std::string uid = std::to_string(user->uid());
        const std::string gid = std::to_string(user->gid());
        const std::string startup = home + "/.local/share/Kavro/Startup";
        createDirectories(startup, 0755);
        createDirectories(system + "/var/lib/kavro/shared", 0755);
        ASSERT_FALSE(writeFileAtomically(system + "/var/lib/kavro/shared/server.keepalive", "enabled\n"));
        // The account an administrator approved when start-up was installed.
        ASSERT_FALSE(
            writeFileAtomically(system + "/var/lib/kavro/startup-user.json", "{\"uid\": " + uid + "}\n"));
        ASSERT_FALSE(writeFileAtomically(
            startup + "/boot-config.json",
            "{\"appVersion\": \"20260825.5\", \"bundlePath\": \"" + appBundlePathForExecutable(kavroPath) +
                "\", \"enabled\": true, \"gid\": " + gid + ", \"homeDirectory\": \"" + home +
                "\", \"uid\": " + uid + ", \"updatedAt\": 0, \"username\": \"" + user->name() + "\"}\n"));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
            ::lchown(entry.path().c_str(), user->uid(), user->gid());
        }
        ::chown(home.c_str(), user->uid(), user->gid());
        rootHome = folder.file("root");
        createDirectories(rootHome, 0700);
        runtime = folder.file("runtime");
        createDirectories(runtime, 0700);
        // The desktop application runs as the user whose home it is, as it does on a real machine.
        ::chmod(folder.path().c_str(), 0755);
        ::chmod(system.c_str(), 0755);
        ::chown(runtime.c_str(), user->uid(), user->gid());
    }

    std::string startupFile(const std::string& name) const {
        return home + "/.local/share/Kavro/Startup/" + name;
    }
    std::unique_ptr<ChildProcess> startHelper() {
        return links->spawn(
            links->peerName(),
            {"env", "HOME=" + rootHome, "KAVRO_SYSTEM_ROOT=" + system, "KAVRO_CONSOLE_SESSION=0:greeter",
             "DISPLAY=" + xvfb->display(), "KAVRO_DIAGNOSTIC_MODE=1", kavroPath, "--loginwindow-helper"});
    }

    TemporaryDirectory folder;
    std::string system;
    std::string home;
    std::string rootHome;
    std::string runtime;
    // Declared after the folder so that it goes first.
    std::unique_ptr<ThrowAwayAccount> user;
};

TEST_F(LoginWindowHelperProcessTest, ServesTheLoginScreenThenHandsThePortsToTheDesktop) {
    auto helper = startHelper();
    ASSERT_TRUE(helper->started());
    ASSERT_TRUE(helper->waitFor("role=legacy-helper action=claimed", stepSeconds)) << helper->transcript();
    ASSERT_TRUE(
        helper->waitFor("stage=LOGIN:S02 config-valid user=" + user->name() + " enabled=1", stepSeconds))
        << helper->transcript();
    ASSERT_TRUE(helper->waitFor("stage=LOGIN:S09 loginwindow-ready network=10.x", stepSeconds))
        << helper->transcript();
    ASSERT_TRUE(helper->waitFor("[STARTUP][LOGINWINDOW_STATUS] [bg] state=READY", stepSeconds))
        << helper->transcript();
    const auto started = helper->waitFor("helper start pid=", 1);
    ASSERT_TRUE(started);
    std::smatch match;
    std::regex_search(started->text, match, std::regex("helper start pid=([0-9]+)"));
    ASSERT_FALSE(match.empty());
    const std::string pid = match[1];
    EXPECT_EQ(readFile(startupFile("loginwindow-helper.pid")), pid + "\n");
    EXPECT_TRUE(contains(readFile(startupFile("loginwindow-server.status")).value_or(""), "state=READY"));
    EXPECT_TRUE(pathExists(system + "/run/kavro/loginwindow.graphics.owner.lock"));

    // An independent controller finds the login screen, takes control and sees it.
    auto controller = links->spawn(links->localName(), {"env", "KAVRO_DIAGNOSTIC_MODE=1", controllerPath});
    ASSERT_TRUE(controller->waitFor("E2E STATE PEER_FOUND NONE", stepSeconds)) << controller->transcript();
    controller->send("press");
    ASSERT_TRUE(controller->waitFor("E2E STATE CONNECTED_CONTROLLER CONTROLLER", stepSeconds))
        << controller->transcript();
    EXPECT_TRUE(controller->waitFor("pattern=ok", stepSeconds)) << controller->transcript();
    EXPECT_TRUE(helper->waitFor("stage=LOGIN:S10 first-video-frame-sent", stepSeconds))
        << helper->transcript();
    controller->send("quit");
    controller->finish(20);

    // The user's desktop application asks for the link.
    auto desktop =
        links->spawn(links->peerName(), {"setpriv", "--reuid=" + std::to_string(user->uid()),
                                         "--regid=" + std::to_string(user->gid()), "--clear-groups", "env",
                                         "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                                         "DISPLAY=" + xvfb->display(), "KAVRO_DIAGNOSTIC_MODE=1", kavroPath});
    ASSERT_TRUE(
        helper->waitFor("stage=LOGIN:S11 handoff-stop reason=explicit UI ownership request", stepSeconds))
        << helper->transcript() << desktop->transcript();
    ASSERT_TRUE(
        helper->waitFor("helper exit-success reason=explicit UI ownership request ports_free=1", stepSeconds))
        << helper->transcript();
    EXPECT_EQ(helper->finish(20), 0);
    EXPECT_TRUE(contains(readFile(startupFile("boot-ports.released")).value_or(""),
                         " reason=explicit UI ownership request"));
    EXPECT_FALSE(pathExists(startupFile("loginwindow-helper.pid")));
    EXPECT_TRUE(contains(readFile(startupFile("loginwindow-server.status")).value_or(""),
                         "state=STOPPED_AFTER_HANDOFF"));

    ASSERT_TRUE(desktop->waitFor("LoginWindow KAVROServer released ownership helper_pid=" + pid, stepSeconds))
        << desktop->transcript();
    EXPECT_TRUE(desktop->waitFor("desktop start immediate ports=5000,5002,5003 snapshot=free", stepSeconds))
        << desktop->transcript();
    EXPECT_TRUE(desktop->waitFor("TCP server started local=10.77.0.2:5003", stepSeconds))
        << desktop->transcript();
    const auto launched = desktop->waitFor("gui did finish launching pid=", 1);
    ASSERT_TRUE(launched);
    std::regex_search(launched->text, match, std::regex("pid=([0-9]+)"));
    ASSERT_FALSE(match.empty());
    ::kill(std::stoi(match[1]), SIGTERM);
    EXPECT_EQ(desktop->finish(20), 0);
}

}  // namespace
}  // namespace kavro::test
