// The systemd service manager with stand-ins for systemctl and pkexec that
// record their arguments, and unit folders in a temporary tree, so that no
// real manager or unit is ever changed. The unit texts themselves are checked
// in the job table's tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Text.h"
#include "platform/linux/systemd/SystemdServiceManager.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

using Status = platform::ServiceRegistrationStatus;

platform::ServiceJob socketJob() {
    platform::ServiceJob job;
    job.label = "com.brenlow.kavro.usb-server";
    job.scope = platform::ServiceJobScope::system;
    job.description = "Kavro USB link service";
    job.arguments = {"--root-server"};
    job.socket = "kavro/usb-server.sock";
    job.socketMode = 0666;
    return job;
}

class SystemdServiceManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Answers is-enabled from the file "state", else succeeds (or fails with "fail").
        for (const char* tool : {"systemctl", "pkexec"}) {
            root.write(std::string("bin/") + tool,
                       "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + root.file("calls") +
                           "\nif [ \"$1\" = is-enabled ] || [ \"$2\" = is-enabled ]; then cat " +
                           root.file("state") + "; exit 1; fi\nif [ -e " + root.file("fail") +
                           " ]; then echo 'Access denied' >&2; exit 1; fi\nexit 0\n");
            ::chmod(root.file(std::string("bin/") + tool).c_str(), 0755);
        }
        root.write("state", "disabled\n");
    }
    platform::SystemdServiceManager manager(bool privileged, const std::string& systemctl = "bin/systemctl",
                                            const std::string& executable = "/usr/bin/kavro") {
        platform::SystemdServiceManager::Configuration c;
        c.systemctl = root.file(systemctl);
        c.pkexec = root.file("bin/pkexec");
        c.executable = executable;
        c.systemFolder = root.file("etc/system");
        c.allUsersFolder = root.file("etc/user");
        c.userFolder = root.file("home/.config/systemd/user");
        c.systemPackageFolders = {root.file("lib/system")};
        c.userPackageFolders = {root.file("lib/user")};
        c.privileged = privileged;
        return platform::SystemdServiceManager(c);
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& line : split(root.read("calls"), '\n')) {
            if (!line.empty()) out.push_back(line);
        }
        root.write("calls", "");
        return out;
    }
    bool exists(const std::string& relative) {
        struct stat entry {};
        return ::lstat(root.file(relative).c_str(), &entry) == 0;
    }

    TemporaryDirectory root;
};

TEST_F(SystemdServiceManagerTest, StatesFromTheManagerAndTheWrittenDefinition) {
    auto privileged = manager(true);
    const auto job = socketJob();
    // Nothing written yet: not registered, and systemctl is not asked.
    EXPECT_EQ(privileged.status(job), Status::notRegistered);
    EXPECT_TRUE(calls().empty());
    root.write("etc/system/com.brenlow.kavro.usb-server.socket", "[Socket]\n");
    const std::pair<const char*, Status> states[] = {
        {"enabled", Status::enabled},         {"static", Status::enabled},
        {"disabled", Status::notRegistered},  {"linked", Status::notRegistered},
        {"masked", Status::requiresApproval}, {"", Status::notRegistered},
    };
    for (const auto& [state, expected] : states) {
        root.write("state", std::string(state) + "\n");
        EXPECT_EQ(privileged.status(job), expected) << state;
    }
    EXPECT_EQ(calls().front(), "systemctl is-enabled com.brenlow.kavro.usb-server.socket");
    // No manager at all.
    EXPECT_EQ(manager(true, "bin/none").status(job), Status::notFound);
    EXPECT_EQ(platform::serviceRegistrationStatusText(Status::requiresApproval), "requires-approval");
}

TEST_F(SystemdServiceManagerTest, RegisteringWritesTheUnitsThenReloadsAndEnablesAsRoot) {
    auto privileged = manager(true);
    const auto job = socketJob();
    EXPECT_EQ(privileged.registerService(job), (platform::ServiceOperationResult{true, ""}));
    EXPECT_TRUE(exists("etc/system/com.brenlow.kavro.usb-server.socket"));
    EXPECT_TRUE(contains(root.read("etc/system/com.brenlow.kavro.usb-server.service"),
                         "ExecStart=/usr/bin/kavro --root-server\n"));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"systemctl daemon-reload",
                                        "systemctl enable --now com.brenlow.kavro.usb-server.socket"}));
    EXPECT_EQ(privileged.unregisterService(job), (platform::ServiceOperationResult{true, ""}));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"systemctl disable --now com.brenlow.kavro.usb-server.socket "
                                        "com.brenlow.kavro.usb-server.service",
                                        "systemctl daemon-reload"}));
    EXPECT_FALSE(exists("etc/system/com.brenlow.kavro.usb-server.socket"));
    EXPECT_FALSE(exists("etc/system/com.brenlow.kavro.usb-server.service"));
    // Nothing left to remove: nothing is run.
    EXPECT_TRUE(privileged.unregisterService(job).ok);
    EXPECT_TRUE(calls().empty());

    root.write("fail", "");
    EXPECT_EQ(privileged.registerService(job), (platform::ServiceOperationResult{false, "Access denied"}));
    auto bad = job;
    bad.label = "../../etc/x";
    EXPECT_FALSE(privileged.registerService(bad).ok);
    auto retired = job;
    retired.retired = true;
    EXPECT_FALSE(privileged.registerService(retired).ok);
}

TEST_F(SystemdServiceManagerTest, ScopesChooseTheFolderAndTheManagerInstance) {
    auto user = manager(false);
    auto job = socketJob();
    job.scope = platform::ServiceJobScope::user;
    ASSERT_TRUE(user.registerService(job).ok);
    EXPECT_TRUE(exists("home/.config/systemd/user/com.brenlow.kavro.usb-server.socket"));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "systemctl --user daemon-reload",
                           "systemctl --user enable --now com.brenlow.kavro.usb-server.socket"}));
    // Every user's agents: written for every manager, which starts them at its next login.
    auto everyone = manager(true);
    job.scope = platform::ServiceJobScope::allUsers;
    ASSERT_TRUE(everyone.registerService(job).ok);
    EXPECT_TRUE(exists("etc/user/com.brenlow.kavro.usb-server.socket"));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"systemctl --global enable com.brenlow.kavro.usb-server.socket"}));
}

TEST_F(SystemdServiceManagerTest, WithoutRootMachineWideJobsGoThroughPkexec) {
    auto user = manager(false);
    const auto job = socketJob();
    EXPECT_TRUE(user.registerService(job).ok);
    EXPECT_EQ(calls(), (std::vector<std::string>{"pkexec /usr/bin/kavro --service-job install "
                                                 "com.brenlow.kavro.usb-server"}));
    EXPECT_FALSE(exists("etc/system/com.brenlow.kavro.usb-server.socket"));
    // Removing asks only when there is something to remove.
    EXPECT_TRUE(user.unregisterService(job).ok);
    EXPECT_TRUE(calls().empty());
    root.write("etc/system/com.brenlow.kavro.usb-server.service", "[Service]\n");
    EXPECT_TRUE(user.unregisterService(job).ok);
    EXPECT_EQ(calls(), (std::vector<std::string>{"pkexec /usr/bin/kavro --service-job remove "
                                                 "com.brenlow.kavro.usb-server"}));
    // The keep-alive marker too, which only root writes.
    EXPECT_TRUE(user.setKeepAliveMarker(true).ok);
    EXPECT_TRUE(user.setKeepAliveMarker(false).ok);
    EXPECT_EQ(calls(), (std::vector<std::string>{"pkexec /usr/bin/kavro --service-job keepalive on",
                                                 "pkexec /usr/bin/kavro --service-job keepalive off"}));
}

// What pkexec's answer means for the person: each kind is said differently in the card and the
// notification, and only an unapproved prompt counts as their answer.
TEST_F(SystemdServiceManagerTest, PkexecAnswersAreToldApart) {
    auto user = manager(false);
    const auto job = socketJob();
    using Failure = platform::AdministratorFailure;
    struct Case {
        const char* said;
        int status;
        Failure failure;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Error executing command as another user: Request dismissed", 126, Failure::dismissed,
         "administrator authorization dismissed: Error executing command as another user: Request dismissed"},
        {"Error executing command as another user: Not authorized", 127, Failure::refused,
         "administrator authorization refused: Error executing command as another user: Not authorized"},
        {"Error executing command as another user: No authentication agent found.", 127, Failure::noAgent,
         "administrator authorization unavailable: no authentication agent: Error executing command as "
         "another user: No authentication agent found."},
        // Approved, and the command itself failed: no administrator failure, the command's words.
        {"kavro --service-job: not an installed copy: /x", 2, Failure::none,
         "kavro --service-job: not an installed copy: /x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        root.write("bin/pkexec", "#!/bin/sh\necho '" + std::string(c.said) + "' >&2\nexit " +
                                     std::to_string(c.status) + "\n");
        EXPECT_EQ(user.registerService(job), (platform::ServiceOperationResult{false, c.error, c.failure}));
        EXPECT_EQ(user.setKeepAliveMarker(true),
                  (platform::ServiceOperationResult{false, c.error, c.failure}));
    }
    ::unlink(root.file("bin/pkexec").c_str());
    const auto missing = user.registerService(job);
    EXPECT_EQ(missing.administrator, Failure::toolMissing);
    EXPECT_TRUE(contains(missing.error, "is not installed")) << missing.error;
    EXPECT_TRUE(user.needsAdministrator(job));
    EXPECT_FALSE(manager(true).needsAdministrator(job));
    auto own = job;
    own.scope = platform::ServiceJobScope::user;
    EXPECT_FALSE(user.needsAdministrator(own));
}

// Where the manager runs a job from: start-up's units, else a package's, always the whole set.
TEST_F(SystemdServiceManagerTest, TheInstalledDefinitionIsTheOneTheManagerLoads) {
    auto m = manager(true);
    const auto job = socketJob();
    EXPECT_EQ(m.installedDefinitionPath(job), std::nullopt);
    ASSERT_TRUE(m.registerService(job).ok);
    EXPECT_EQ(m.installedDefinitionPath(job), root.file("etc/system/com.brenlow.kavro.usb-server.service"));
    // Without its socket the service never starts.
    ::unlink(root.file("etc/system/com.brenlow.kavro.usb-server.socket").c_str());
    EXPECT_EQ(m.installedDefinitionPath(job), std::nullopt);
    ::unlink(root.file("etc/system/com.brenlow.kavro.usb-server.service").c_str());
    // A package's units, found after the administrator's folder.
    for (const auto& file : m.definitionFiles(job, "/usr/bin/kavro"))
        root.write("lib/system/" + file.name, file.text);
    EXPECT_EQ(m.installedDefinitionPath(job), root.file("lib/system/com.brenlow.kavro.usb-server.service"));
    // A link in front of it is what the manager reads: not a file of its own.
    ::symlink(root.file("lib/system/com.brenlow.kavro.usb-server.service").c_str(),
              root.file("etc/system/com.brenlow.kavro.usb-server.service").c_str());
    EXPECT_EQ(m.installedDefinitionPath(job), std::nullopt);
}

TEST_F(SystemdServiceManagerTest, RootSwitchesTheMarkerWithTheSameCommandItself) {
    // The executable's stand-in answers as the command does.
    root.write("bin/kavro", "#!/bin/sh\necho \"kavro $*\" >> " + root.file("calls") +
                                "\nif [ \"$3\" = off ]; then echo 'Is a directory' >&2; exit 1; fi\n"
                                "echo 'marker written'\n");
    ::chmod(root.file("bin/kavro").c_str(), 0755);
    auto m = manager(true, "bin/systemctl", root.file("bin/kavro"));
    EXPECT_EQ(m.setKeepAliveMarker(true), (platform::ServiceOperationResult{true, ""}));
    EXPECT_EQ(m.setKeepAliveMarker(false), (platform::ServiceOperationResult{false, "Is a directory"}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"kavro --service-job keepalive on",
                                                 "kavro --service-job keepalive off"}));
}

TEST_F(SystemdServiceManagerTest, OnlyAMarkedFileOfItsOwnIsAPackagesDefinition) {
    auto m = manager(true);
    const auto job = socketJob();
    EXPECT_EQ(m.packageInstalledDefinition(job), std::nullopt);
    const std::pair<const char*, bool> texts[] = {
        {"[Unit]\nX-KAVROInstallerManaged=yes\n[Service]\n", true},
        {"[Unit]\nX-KAVROInstallerManaged=true\n", true},
        {"[Unit]\nX-KAVROInstallerManaged=no\n", false},
        {"[Unit]\nX-KAVROInstallerManaged=maybe\n", false},
        {"[Unit]\nDescription=x\n", false},
        {"[Service]\nX-KAVROInstallerManaged=yes\n", false},
    };
    for (const auto& [text, packaged] : texts) {
        root.write("lib/system/com.brenlow.kavro.usb-server.service", text);
        EXPECT_EQ(m.packageInstalledDefinition(job).has_value(), packaged) << text;
    }
    // A definition in the administrator's folder comes first and hides the package's.
    root.write("lib/system/com.brenlow.kavro.usb-server.service", "[Unit]\nX-KAVROInstallerManaged=1\n");
    ASSERT_TRUE(m.registerService(job).ok);
    EXPECT_EQ(m.packageInstalledDefinition(job), std::nullopt);
    ASSERT_TRUE(m.unregisterService(job).ok);
    EXPECT_EQ(m.packageInstalledDefinition(job),
              root.file("lib/system/com.brenlow.kavro.usb-server.service"));
    // A link is never a package's own file.
    ::symlink(root.file("lib/system/com.brenlow.kavro.usb-server.service").c_str(),
              root.file("etc/system/com.brenlow.kavro.usb-server.service").c_str());
    EXPECT_EQ(m.packageInstalledDefinition(job), std::nullopt);
}

}  // namespace
}  // namespace kavro::test
