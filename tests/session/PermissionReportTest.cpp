// The permission report: its fields from the probes, its state and equality,
// and the installed-service check against the units that the systemd adapter
// writes (as start-up registers them) and that a package would ship.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/linux/systemd/SystemdServiceManager.h"
#include "session/PermissionReport.h"
#include "startup/StartupJobTable.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakePermissionProbes.h"

namespace kavro::test {
namespace {

using Status = PermissionReport::Status;

class PermissionReportTest : public testing::Test {
  protected:
    void SetUp() override {
        root.write("bin/kavro", "#!/bin/sh\n");
        ::chmod(executable().c_str(), 0755);
    }
    std::string executable() const { return root.file("bin/kavro"); }
    // The adapter as root runs it: it writes the units itself (systemctl only records).
    platform::SystemdServiceManager manager(const std::string& executablePath) {
        platform::SystemdServiceManager::Configuration c;
        c.systemctl = "/bin/true";
        c.pkexec = root.file("bin/none");
        c.executable = executablePath;
        c.systemFolder = root.file("etc/systemd/system");
        c.allUsersFolder = root.file("etc/systemd/user");
        c.userFolder = root.file("home/.config/systemd/user");
        c.systemPackageFolders = {root.file("usr/lib/systemd/system")};
        c.userPackageFolders = {root.file("usr/lib/systemd/user")};
        c.privileged = true;
        return platform::SystemdServiceManager(c);
    }
    platform::SystemdServiceManager manager() { return manager(executable()); }
    // A package's units: the job's files for its executable, marked as the package's.
    void writePackageUnits(const platform::ServiceJob& job) {
        for (const auto& file : manager().definitionFiles(job, executable())) {
            std::string text = file.text;
            const auto at = text.find("X-KAVROInstallerManaged=no");
            if (at != std::string::npos) text.replace(at, 26, "X-KAVROInstallerManaged=yes");
            root.write("usr/lib/systemd/system/" + file.name, text);
        }
    }

    TemporaryDirectory root;
};

TEST_F(PermissionReportTest, CurrentFollowsTheProbes) {
    struct Case {
        bool screen;
        bool input;
        Status screenRecording;
        Status accessibility;
        PermissionState state;
    };
    const std::vector<Case> cases = {
        {true, true, Status::granted, Status::granted, PermissionState::granted},
        {false, true, Status::required, Status::granted, PermissionState::required},
        {true, false, Status::granted, Status::required, PermissionState::required},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.screen << c.input);
        auto m = manager();
        const PermissionReport report = PermissionReport::current(FakePermissionProbes(c.screen, c.input), m);
        EXPECT_EQ(report.screenRecording, c.screenRecording);
        EXPECT_EQ(report.accessibility, c.accessibility);
        EXPECT_EQ(report.systemAudio, c.screenRecording);
        EXPECT_EQ(report.privilegedService, Status::required);
        EXPECT_EQ(report.inputMonitoring, Status::unknown);
        EXPECT_EQ(report.permissionState(), c.state);
        EXPECT_TRUE(report.hasMissingCorePermission());
    }

    auto m = manager();
    ASSERT_TRUE(m.registerService(startupJob(usbServerJobLabel)).ok);
    const PermissionReport all = PermissionReport::current(FakePermissionProbes(true, true), m);
    EXPECT_FALSE(all.hasMissingCorePermission());
    EXPECT_EQ(all.summary(),
              "screen=granted accessibility=granted service=granted input_monitoring=unknown "
              "finder_automation=unknown system_audio=granted usb_hid=unknown");
}

TEST_F(PermissionReportTest, StateAndEquality) {
    PermissionReport report;
    report.screenRecording = Status::granted;
    report.accessibility = Status::unavailable;
    EXPECT_EQ(report.permissionState(), PermissionState::unknown);
    PermissionReport other = report;
    EXPECT_EQ(other, report);
    other.usbHID = Status::granted;
    EXPECT_NE(other, report);
    EXPECT_EQ(fromRawValue<Status>("granted"), Status::granted);
    EXPECT_EQ(fromRawValue<Status>("Granted"), std::nullopt);
}

// Installed means what the service manager will run: the USB link service's units from start-up's
// registration or from a package, running an executable file with the service's role option.
TEST_F(PermissionReportTest, InstalledServiceCheck) {
    const platform::ServiceJob usbServer = startupJob(usbServerJobLabel);
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"registered by start-up", [&] { ASSERT_TRUE(manager().registerService(usbServer).ok); }, true},
        {"a package's units", [&] { writePackageUnits(usbServer); }, true},
        {"nothing installed", [] {}, false},
        {"the service without its socket",
         [&] {
             ASSERT_TRUE(manager().registerService(usbServer).ok);
             ::unlink(root.file("etc/systemd/system/com.brenlow.kavro.usb-server.socket").c_str());
         },
         false},
        {"another role's command",
         [&] {
             auto other = usbServer;
             other.arguments = {"--boot-service"};
             ASSERT_TRUE(manager().registerService(other).ok);
         },
         false},
        {"an executable that is gone",
         [&] { ASSERT_TRUE(manager(root.file("bin/gone")).registerService(usbServer).ok); }, false},
        {"a file that does not execute",
         [&] {
             root.write("bin/plain", "");
             ::chmod(root.file("bin/plain").c_str(), 0644);
             ASSERT_TRUE(manager(root.file("bin/plain")).registerService(usbServer).ok);
         },
         false},
        {"a command without a path", [&] { ASSERT_TRUE(manager("kavro").registerService(usbServer).ok); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.file("etc"));
        std::filesystem::remove_all(root.file("usr"));
        c.setUp();
        auto m = manager();
        EXPECT_EQ(PermissionReport::isPrivilegedServiceInstalled(m), c.installed);
    }
}

}  // namespace
}  // namespace kavro::test
