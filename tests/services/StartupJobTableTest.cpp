// The unit files generated for every job of the job table, as golden texts,
// and checked by systemd's own verifier where it can run here.
#include <gtest/gtest.h>

#include "base/FileSystem.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "platform/linux/systemd/SystemdUnits.h"
#include "startup/StartupJobTable.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

using platform::SystemdUnitFile;

const std::string executable = "/usr/bin/kavro";

std::vector<SystemdUnitFile> unitsOf(const std::string& label) {
    return platform::systemdUnitFiles(startupJob(label), executable);
}

TEST(StartupJobTable, GoldenUnitFiles) {
    const std::vector<std::pair<std::string, std::vector<SystemdUnitFile>>> golden = {
        {"com.brenlow.kavro.bootservice",
         {{"com.brenlow.kavro.bootservice.service",
           "# Kavro background job com.brenlow.kavro.bootservice, written by kavro; kavro rewrites or "
           "removes it.\n"
           "[Unit]\n"
           "Description=Kavro boot service\n"
           "StartLimitIntervalSec=60\n"
           "StartLimitBurst=5\n"
           "\n"
           "[Service]\n"
           "ExecStart=/usr/bin/kavro --boot-service\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n"}}},
        {"com.brenlow.kavro.usb-server",
         {{"com.brenlow.kavro.usb-server.socket",
           "# Kavro background job com.brenlow.kavro.usb-server, written by kavro; kavro rewrites or removes "
           "it.\n"
           "[Unit]\n"
           "Description=Kavro USB link service socket\n"
           "\n"
           "[Socket]\n"
           "ListenStream=%t/kavro/usb-server.sock\n"
           "SocketMode=0666\n"
           "DirectoryMode=0755\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n"},
          {"com.brenlow.kavro.usb-server.service",
           "# Kavro background job com.brenlow.kavro.usb-server, written by kavro; kavro rewrites or removes "
           "it.\n"
           "[Unit]\n"
           "Description=Kavro USB link service\n"
           "Requires=com.brenlow.kavro.usb-server.socket\n"
           "After=com.brenlow.kavro.usb-server.socket\n"
           "\n"
           "[Service]\n"
           "ExecStart=/usr/bin/kavro --root-server\n"}}},
        {"com.brenlow.kavro.session-server",
         {{"com.brenlow.kavro.session-server.socket",
           "# Kavro background job com.brenlow.kavro.session-server, written by kavro; kavro rewrites or "
           "removes "
           "it.\n"
           "[Unit]\n"
           "Description=Kavro session server socket\n"
           "\n"
           "[Socket]\n"
           "ListenStream=%t/kavro/session-server.sock\n"
           "SocketMode=0600\n"
           "DirectoryMode=0700\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n"},
          {"com.brenlow.kavro.session-server.service",
           "# Kavro background job com.brenlow.kavro.session-server, written by kavro; kavro rewrites or "
           "removes "
           "it.\n"
           "[Unit]\n"
           "Description=Kavro session server\n"
           "Requires=com.brenlow.kavro.session-server.socket\n"
           "After=com.brenlow.kavro.session-server.socket\n"
           "\n"
           "[Service]\n"
           "ExecStart=/usr/bin/kavro --session-server\n"}}},
        {"com.brenlow.kavro.uisupervisor",
         {{"com.brenlow.kavro.uisupervisor.path",
           "# Kavro background job com.brenlow.kavro.uisupervisor, written by kavro; kavro rewrites or "
           "removes it.\n"
           "[Unit]\n"
           "Description=Kavro user-interface supervisor (start-up marker)\n"
           "\n"
           "[Path]\n"
           "PathExists=/var/lib/kavro/shared/server.keepalive\n"
           "Unit=com.brenlow.kavro.uisupervisor.service\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n"},
          {"com.brenlow.kavro.uisupervisor.service",
           "# Kavro background job com.brenlow.kavro.uisupervisor, written by kavro; kavro rewrites or "
           "removes it.\n"
           "[Unit]\n"
           "Description=Kavro user-interface supervisor\n"
           "ConditionPathExists=/var/lib/kavro/shared/server.keepalive\n"
           "StartLimitIntervalSec=60\n"
           "StartLimitBurst=5\n"
           "\n"
           "[Service]\n"
           "ExecStart=/usr/bin/kavro --ui-supervisor\n"
           "Restart=always\n"
           "RestartSec=3\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n"}}},
        {"com.brenlow.kavro.uisupervisor.user",
         {{"com.brenlow.kavro.uisupervisor.user.path",
           "# Kavro background job com.brenlow.kavro.uisupervisor.user, written by kavro; kavro rewrites or "
           "removes it.\n"
           "[Unit]\n"
           "Description=Kavro user-interface supervisor (start-up marker)\n"
           "\n"
           "[Path]\n"
           "PathExists=/var/lib/kavro/shared/server.keepalive\n"
           "Unit=com.brenlow.kavro.uisupervisor.user.service\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n"},
          {"com.brenlow.kavro.uisupervisor.user.service",
           "# Kavro background job com.brenlow.kavro.uisupervisor.user, written by kavro; kavro rewrites or "
           "removes it.\n"
           "[Unit]\n"
           "Description=Kavro user-interface supervisor\n"
           "ConditionPathExists=/var/lib/kavro/shared/server.keepalive\n"
           "X-KAVROSessionType=Aqua\n"
           "StartLimitIntervalSec=60\n"
           "StartLimitBurst=5\n"
           "\n"
           "[Service]\n"
           "ExecStart=/usr/bin/kavro --ui-supervisor\n"
           "Restart=always\n"
           "RestartSec=3\n"
           "KillMode=process\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n"}}},
        {"com.brenlow.kavro.loginwindow.system",
         {{"com.brenlow.kavro.loginwindow.system.path",
           "# Kavro background job com.brenlow.kavro.loginwindow.system, written by kavro; kavro rewrites or "
           "removes it.\n"
           "[Unit]\n"
           "Description=Kavro login-window helper (start-up marker)\n"
           "\n"
           "[Path]\n"
           "PathExists=/var/lib/kavro/shared/server.keepalive\n"
           "Unit=com.brenlow.kavro.loginwindow.system.service\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n"},
          {"com.brenlow.kavro.loginwindow.system.service",
           "# Kavro background job com.brenlow.kavro.loginwindow.system, written by kavro; kavro rewrites or "
           "removes it.\n"
           "[Unit]\n"
           "Description=Kavro login-window helper\n"
           "ConditionPathExists=/var/lib/kavro/shared/server.keepalive\n"
           "X-KAVROSessionType=LoginWindow\n"
           "X-KAVROInstallerManaged=no\n"
           "StartLimitIntervalSec=60\n"
           "StartLimitBurst=5\n"
           "\n"
           "[Service]\n"
           "ExecStart=/usr/bin/kavro --loginwindow-helper\n"
           "Restart=always\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n"}}},
    };
    for (const auto& [label, files] : golden) EXPECT_EQ(unitsOf(label), files) << label;
    // The older login-window agent is never written: it is only ever removed.
    EXPECT_TRUE(startupJob("com.brenlow.kavro.loginwindow").retired);
    EXPECT_EQ(startupJobTable().size(), 7u);
    EXPECT_EQ(findStartupJob("com.brenlow.kavro.other"), std::nullopt);
}

// What the agents and the boot service read back from a written unit.
TEST(StartupJobTable, UnitsReadBackAsTheirJobs) {
    struct Case {
        std::string label;
        platform::ServiceDefinition definition;
    };
    const std::string marker = "/var/lib/kavro/shared/server.keepalive";
    const std::vector<Case> cases = {
        {"com.brenlow.kavro.uisupervisor.user",
         {{"/usr/bin/kavro", "--ui-supervisor"}, true, true, marker, 3, {"Aqua"}, std::nullopt}},
        {"com.brenlow.kavro.loginwindow.system",
         {{"/usr/bin/kavro", "--loginwindow-helper"}, true, true, marker, 5, {"LoginWindow"}, false}},
        {"com.brenlow.kavro.bootservice",
         {{"/usr/bin/kavro", "--boot-service"}, true, false, "", 5, {}, std::nullopt}},
        {"com.brenlow.kavro.usb-server",
         {{"/usr/bin/kavro", "--root-server"}, false, false, "", 0, {}, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::parseSystemdServiceUnit(unitsOf(c.label).back().text), c.definition) << c.label;
    }
    // Quoted words come back whole.
    auto job = startupJob("com.brenlow.kavro.loginwindow.system");
    const auto quoted = platform::parseSystemdServiceUnit(
        platform::systemdUnitFiles(job, "/opt/Kavro 100%/bin/kavro").back().text);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->programArguments,
              (std::vector<std::string>{"/opt/Kavro 100%/bin/kavro", "--loginwindow-helper"}));
    EXPECT_EQ(platform::parseSystemdServiceUnit("[Unit]\nDescription=x\n"), std::nullopt);
}

TEST(StartupJobTable, ExecArgumentsAreQuotedForTheManager) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/kavro", "/usr/bin/kavro"},
        {"--boot-service", "--boot-service"},
        {"/opt/Kavro Beta/bin/kavro", "\"/opt/Kavro Beta/bin/kavro\""},
        {"/opt/100%/kavro", "\"/opt/100%%/kavro\""},
        {"/opt/$HOME/\"x\"", "\"/opt/$$HOME/\\\"x\\\"\""},
        {"@kavro", "\"@kavro\""},
        {"", "\"\""},
    };
    for (const auto& [argument, expected] : cases)
        EXPECT_EQ(platform::systemdExecArgument(argument), expected);
}

// systemd-analyze verify reads the units as the manager would (without a running one).
TEST(StartupJobTable, UnitsPassTheManagersVerifier) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (!firstExecutable({analyze})) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    TemporaryDirectory folder;
    const std::string kavro = KAVRO_EXECUTABLE;
    for (const auto& job : startupJobTable()) {
        if (job.retired) continue;
        std::vector<std::string> arguments{analyze};
        ProcessOptions options;
        options.mergeStandardError = true;
        options.timeoutSeconds = 60;
        if (job.scope != platform::ServiceJobScope::system) {
            arguments.push_back("--user");
            createDirectories(folder.file("runtime"), 0700);
            options.environment = std::vector<std::string>{"XDG_RUNTIME_DIR=" + folder.file("runtime"),
                                                           "HOME=" + folder.path(), "PATH=/usr/bin:/bin"};
        }
        arguments.insert(arguments.end(), {"verify", "--man=no"});
        for (const auto& unit : platform::systemdUnitFiles(job, kavro)) {
            folder.write(unit.name, unit.text);
            arguments.push_back(folder.file(unit.name));
        }
        const ProcessResult result = runProcess(arguments, options);
        if (contains(result.standardOutput, "Failed to initialize manager") ||
            contains(result.standardOutput, "Failed to connect")) {
            GTEST_SKIP() << "systemd-analyze cannot run here: " << result.standardOutput;
        }
        EXPECT_EQ(result.exitStatus, 0) << job.label << ": " << result.standardOutput;
        // Warnings (an unknown key, a bad value) do not fail the verifier; any output does here.
        EXPECT_EQ(trimmed(result.standardOutput), "") << job.label;
    }
}

}  // namespace
}  // namespace kavro::test
