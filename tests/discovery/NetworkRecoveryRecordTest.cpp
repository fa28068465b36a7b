#include <gtest/gtest.h>
#include <unistd.h>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "discovery/NetworkRecoveryRecord.h"
#include "startup/ProcessRole.h"
#include "startup/StartupConfiguration.h"
#include "support/LogCapture.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {

namespace {

NetworkInterfaceCandidate link(std::string ip = "10.0.0.1") {
    return {"usb0",
            "cdc_ether (USB)",
            std::move(ip),
            "255.255.255.0",
            9,
            NetworkInterfaceKind::ethernet,
            true,
            true,
            false,
            false};
}

class NetworkRecoveryRecordTest : public testing::Test {
  protected:
    NetworkRecoveryRecordTest() : home(directory.path() + "/home"), environment("HOME", home.c_str()) {
        setProcessArguments({"kavro"});
        createDirectories(home);
    }
    ~NetworkRecoveryRecordTest() override { setProcessArguments({}); }

    void writeStartupRecord() {
        StartupUserConfiguration configuration;
        configuration.username = "tester";
        configuration.homeDirectory = home;
        // The desktop application writes its own record: the owner is whoever runs the test.
        configuration.uid = ::getuid();
        configuration.gid = ::getgid();
        configuration.enabled = false;
        ASSERT_FALSE(writeStartupUserConfiguration(configuration));
    }
    std::string recordPath() const { return Paths::startupDirectory(home) + "/kavro-network.json"; }
    std::optional<KavroNetworkRecoveryRecord> stored() const {
        auto text = readFile(recordPath());
        return text ? decodeKavroNetworkRecoveryRecord(*text) : std::nullopt;
    }

    TemporaryDirectory directory;
    std::string home;
    ScopedEnvironment environment;
    LogCapture log;
};

}  // namespace

TEST_F(NetworkRecoveryRecordTest, EncodedWithSortedKeysAndReferenceDate) {
    const KavroNetworkRecoveryRecord record{"usb0", "cdc_ether (USB)", "10.0.0.1", "255.255.255.0",
                                            WallTime(std::chrono::seconds(978307200 + 10))};
    const std::string text = encodeKavroNetworkRecoveryRecord(record);
    EXPECT_LT(text.find("\"bsdName\""), text.find("\"displayName\""));
    EXPECT_LT(text.find("\"subnetMask\""), text.find("\"updatedAt\""));
    EXPECT_NE(text.find("10"), std::string::npos);
    EXPECT_EQ(decodeKavroNetworkRecoveryRecord(text), record);
    EXPECT_FALSE(decodeKavroNetworkRecoveryRecord("{\"bsdName\": \"usb0\"}"));
    EXPECT_FALSE(decodeKavroNetworkRecoveryRecord("not json"));
}

TEST_F(NetworkRecoveryRecordTest, WrittenOnlyWhenTheInterfaceChanged) {
    saveLoginWindowKavroInterface(link());
    EXPECT_FALSE(pathExists(recordPath()));  // no start-up record: nothing, silently
    EXPECT_TRUE(log.messages("DISCOVERY").empty());

    writeStartupRecord();
    saveLoginWindowKavroInterface(link());
    auto first = stored();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bsdName, "usb0");
    EXPECT_EQ(first->ipAddress, "10.0.0.1");
    EXPECT_EQ(log.messages("DISCOVERY", "INFO"),
              std::vector<std::string>{"saved LoginWindow kavro interface name=usb0 display=cdc_ether (USB) "
                                       "ip=10.0.0.1 mask=255.255.255.0"});

    saveLoginWindowKavroInterface(link());
    EXPECT_EQ(stored(), first);  // not rewritten, updatedAt included
    saveLoginWindowKavroInterface(link("192.168.1.4"));
    EXPECT_EQ(stored(), first);
    saveLoginWindowKavroInterface(link("10.0.0.7"));
    EXPECT_EQ(stored()->ipAddress, "10.0.0.7");
    EXPECT_EQ(log.messages("DISCOVERY", "INFO").size(), 2u);
}

TEST_F(NetworkRecoveryRecordTest, OtherRolesNeverWrite) {
    writeStartupRecord();
    for (const char* option : {"--loginwindow-helper", "--session-server", "--boot-service"}) {
        setProcessArguments({"kavro", option});
        saveLoginWindowKavroInterface(link());
        EXPECT_FALSE(pathExists(recordPath())) << option;
    }
}

TEST_F(NetworkRecoveryRecordTest, FailedWriteIsLogged) {
    writeStartupRecord();
    createDirectories(recordPath());  // a folder where the file must go
    saveLoginWindowKavroInterface(link());
    const auto warnings = log.messages("DISCOVERY", "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0].rfind("failed to save LoginWindow kavro interface path=" + recordPath() + " error=", 0),
        0u);
}

}  // namespace kavro::test
