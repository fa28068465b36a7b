#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Paths.h"
#include "session/PermissionReport.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakePermissionProbes.h"

namespace kavro::test {
namespace {

using Status = PermissionReport::Status;

class PermissionReportTest : public testing::Test {
  protected:
    void SetUp() override { Paths::setSystemRoot(root.path()); }
    void TearDown() override { Paths::setSystemRoot(""); }
    void installExecutable() {
        root.write("usr/bin/kavro", "#!/bin/sh\n");
        ::chmod(root.file("usr/bin/kavro").c_str(), 0755);
    }
    void writeDefinition(const std::string& text) {
        root.write("etc/systemd/system/com.brenlow.kavro.usb-server.plist", text);
    }
    std::string validDefinition(const std::string& managed = "true",
                                const std::string& arguments = "") const {
        return R"({"Label": "com.brenlow.kavro.usb-server", "KAVROInstallerManaged": )" + managed +
               R"(, "ProgramArguments": [)" +
               (arguments.empty() ? "\"" + root.file("usr/bin/kavro") + "\", \"--root-server\"" : arguments) +
               "]}";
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
        const PermissionReport report = PermissionReport::current(FakePermissionProbes(c.screen, c.input));
        EXPECT_EQ(report.screenRecording, c.screenRecording);
        EXPECT_EQ(report.accessibility, c.accessibility);
        EXPECT_EQ(report.systemAudio, c.screenRecording);
        EXPECT_EQ(report.privilegedService, Status::required);
        EXPECT_EQ(report.inputMonitoring, Status::unknown);
        EXPECT_EQ(report.permissionState(), c.state);
        EXPECT_TRUE(report.hasMissingCorePermission());
    }

    installExecutable();
    writeDefinition(validDefinition());
    const PermissionReport all = PermissionReport::current(FakePermissionProbes(true, true));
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

TEST_F(PermissionReportTest, InstalledServiceCheck) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"valid", [&] { writeDefinition(validDefinition()); }, true},
        {"no definition", [] {}, false},
        {"managed missing",
         [&] { writeDefinition(R"({"Label": "com.brenlow.kavro.usb-server", "ProgramArguments": ["x"]})"); },
         false},
        {"managed false", [&] { writeDefinition(validDefinition("false")); }, false},
        {"managed as text", [&] { writeDefinition(validDefinition("\"true\"")); }, false},
        {"empty arguments", [&] { writeDefinition(validDefinition("true", " ")); }, false},
        {"another executable", [&] { writeDefinition(validDefinition("true", "\"/usr/bin/other\"")); },
         false},
        {"wrong label",
         [&] {
             writeDefinition(R"({"Label": "other", "KAVROInstallerManaged": true, "ProgramArguments": [")" +
                             root.file("usr/bin/kavro") + "\"]}");
         },
         false},
        {"malformed", [&] { writeDefinition("{\"Label\": "); }, false},
        {"not a dictionary", [&] { writeDefinition("[1, 2]"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(root.file("etc/systemd/system/com.brenlow.kavro.usb-server.plist").c_str());
        installExecutable();
        c.setUp();
        EXPECT_EQ(PermissionReport::isPrivilegedServiceInstalled(), c.installed);
    }
    // A definition without the executable installed.
    writeDefinition(validDefinition());
    ::unlink(root.file("usr/bin/kavro").c_str());
    EXPECT_FALSE(PermissionReport::isPrivilegedServiceInstalled());
}

}  // namespace
}  // namespace kavro::test
