#include <gtest/gtest.h>

#include <filesystem>

#include "startup/ProcessRole.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

TEST(ProcessRole, ArgumentsSelectOneRole) {
    struct Case {
        std::vector<std::string> arguments;
        ProcessRole role;
        const char* name;
    };
    const std::string program = "/opt/kavro/bin/kavro";
    const Case cases[] = {
        {{}, ProcessRole::desktopApplication, "ui"},
        {{program}, ProcessRole::desktopApplication, "ui"},
        {{program, "--boot-service"}, ProcessRole::bootService, "boot-service"},
        {{program, "--loginwindow-helper"}, ProcessRole::loginWindowHelper, "loginwindow-helper"},
        {{program, "--loginwindow-graphics-owner"},
         ProcessRole::loginWindowGraphicsOwner,
         "loginwindow-graphics-owner"},
        {{program, "--loginwindow-graphics-probe"},
         ProcessRole::loginWindowGraphicsOwner,
         "loginwindow-graphics-owner"},
        {{program, "--ui-supervisor"}, ProcessRole::uiSupervisor, "ui-supervisor"},
        {{program, "--root-server"}, ProcessRole::rootServer, "root-server"},
        {{program, "--session-server"}, ProcessRole::sessionServer, "session-server"},
        {{program, "--session-server", "--boot-service"}, ProcessRole::bootService, "boot-service"},
        {{program, "--boot-service", "--session-server"}, ProcessRole::bootService, "boot-service"},
        {{program, "--session-server", "--root-server"}, ProcessRole::rootServer, "root-server"},
        {{program, "--ui-supervisor", "--loginwindow-helper"},
         ProcessRole::loginWindowHelper,
         "loginwindow-helper"},
        {{program, "--ROOT-SERVER"}, ProcessRole::desktopApplication, "ui"},
        {{program, "--root-server=1"}, ProcessRole::desktopApplication, "ui"},
        {{program, "--supervised-ui"}, ProcessRole::desktopApplication, "ui"},
        // The program path is never an option, even when it looks like one.
        {{"--boot-service"}, ProcessRole::desktopApplication, "ui"},
        {{program, "extra", "--root-server", "more"}, ProcessRole::rootServer, "root-server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(processRoleForArguments(c.arguments), c.role);
        EXPECT_EQ(processRoleName(processRoleForArguments(c.arguments)), c.name);
    }
}

TEST(ProcessRole, SupervisedLaunchAndLoginWindowRoles) {
    struct Case {
        std::vector<std::string> arguments;
        bool supervised;
        bool loginWindow;
    };
    const Case cases[] = {
        {{"kavro"}, false, false},
        {{"kavro", "--supervised-ui"}, true, false},
        {{"--supervised-ui"}, true, false},  // the first element counts too
        {{"kavro", "--supervised-ui=1"}, false, false},
        {{"kavro", "--loginwindow-graphics-probe"}, false, true},
        {{"kavro", "--loginwindow-helper"}, false, true},
        {{"kavro", "--ui-supervisor"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        setProcessArguments(c.arguments);
        EXPECT_EQ(isSupervisedUILaunch(), c.supervised);
        EXPECT_EQ(isLoginWindowProcessRole(), c.loginWindow);
    }
    setProcessArguments({"kavro"});
}

TEST(ProcessRole, InstallationAroundTheExecutable) {
    struct Case {
        const char* executable;
        const char* bundle;
    };
    const Case cases[] = {
        {"/opt/kavro/bin/kavro", "/opt/kavro"},
        {"/opt/kavro/bin/../bin/kavro", "/opt/kavro"},
        {"/usr/bin/kavro", "/usr"},
        {"/work/build/src/kavro", "/work/build/src"},  // a build tree: the folder itself
        {"/opt/kavro/Bin/kavro", "/opt/kavro/Bin"},    // the folder name is compared exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(appBundlePathForExecutable(c.executable), c.bundle);
    }
}

TEST(ProcessRole, BundleIdentifierComesFromTheInstallation) {
    TemporaryDirectory prefix;
    EXPECT_EQ(bundleIdentifierForBundle(prefix.path()), "com.brenlow.Kavro");
    prefix.write("share/kavro/bundle-identifier", "  \n");
    EXPECT_EQ(bundleIdentifierForBundle(prefix.path()), "com.brenlow.Kavro");
    prefix.write("share/kavro/bundle-identifier", "org.example.KavroLab\n");
    EXPECT_EQ(bundleIdentifierForBundle(prefix.path()), "org.example.KavroLab");
}

TEST(ProcessRole, OwnExecutableIsTheResolvedRunningFile) {
    std::string own = ownExecutablePath();
    EXPECT_EQ(own, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(ownAppBundlePath(), appBundlePathForExecutable(own));
}

}  // namespace
}  // namespace kavro::test
