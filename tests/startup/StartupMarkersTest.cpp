#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/Paths.h"
#include "base/Time.h"
#include "startup/ConsoleUser.h"
#include "startup/ProcessRole.h"
#include "startup/StartupFixture.h"
#include "startup/StartupMarkers.h"

namespace kavro::test {
namespace {

using StartupMarkersTest = StartupTest;

const char* const nowText = "2026-08-25T00:00:00Z";  // the fixture's virtual wall time

struct BootMarker {
    const char* file;
    std::function<void(const std::string&)> write;
    std::function<bool()> isCurrent;
    const char* writtenLine;
    const char* staleLine;
};

std::vector<BootMarker> bootMarkers() {
    return {
        {"ui-user-quit.flag", writeUserQuitMarker,
         [] { return hasUserQuitMarkerForCurrentBoot(std::nullopt); },
         "[INFO] [STARTUP][UI] [bg] user quit marker written reason=",
         "stale user quit marker removed reason=new-boot"},
        {"ui-system-termination.flag", writeSystemTerminationMarker,
         [] { return hasSystemTerminationMarkerForCurrentBoot(std::nullopt); },
         "[WARN] [STARTUP][UI] [bg] system termination marker written reason=",
         "stale system termination marker removed reason=new-boot"},
    };
}

TEST_F(StartupMarkersTest, BootMarkersHoldForTheBootThatWroteThem) {
    for (const auto& marker : bootMarkers()) {
        SCOPED_TRACE(marker.file);
        setBootToken("boot-current");
        log_->clear();
        marker.write("tray/menu quit");
        EXPECT_EQ(readStartupFile(marker.file),
                  std::string("boot=boot-current time=") + nowText + " reason=tray/menu quit\n");
        EXPECT_EQ(log_->lines(),
                  std::vector<std::string>{std::string(marker.writtenLine) + "tray/menu quit"});
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(marker.isCurrent());
        EXPECT_TRUE(startupFileExists(marker.file));

        log_->clear();
        setBootToken("boot-next");
        EXPECT_FALSE(marker.isCurrent());
        EXPECT_FALSE(startupFileExists(marker.file));
        EXPECT_EQ(log_->messages("STARTUP][UI", "INFO"), std::vector<std::string>{marker.staleLine});
        log_->clear();
        EXPECT_FALSE(marker.isCurrent());
        EXPECT_TRUE(log_->lines().empty());
    }
}

TEST_F(StartupMarkersTest, MarkerValidity) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> arrange;
        bool current;
        bool removedAsStale;
    };
    auto content = [&](std::string text) {
        return [this, text](const std::string& file) { writeStartupFile(file, text); };
    };
    const Case cases[] = {
        {"this boot", content("boot=boot-current time=x reason=y\n"), true, false},
        {"this boot, fields in another order", content("time=x boot=boot-current reason=y\n"), true, false},
        {"another boot", content("boot=boot-older time=x reason=y\n"), false, true},
        // A token that only begins with the current one names another boot.
        {"longer token", content("boot=boot-current-2 time=x reason=y\n"), false, true},
        {"token only inside the reason", content("time=x reason=boot=boot-current\n"), false, true},
        {"empty", content(""), false, true},
        {"missing", [](const std::string&) {}, false, false},
        {"invalid bytes", content("boot=boot-current \xff\xfe reason=y\n"), false, false},
        {"a folder in its place",
         [&](const std::string& file) { std::filesystem::create_directories(startupFile(file)); }, false,
         false},
        {"a link to a marker of this boot",
         [&](const std::string& file) {
             root_.write("elsewhere", "boot=boot-current time=x reason=y\n");
             std::filesystem::create_directories(startupFolder());
             std::filesystem::create_symlink(root_.file("elsewhere"), startupFile(file));
         },
         false, false},
    };
    for (const auto& marker : bootMarkers()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(marker.file) + ": " + c.name);
            std::filesystem::remove_all(startupFolder());
            std::filesystem::create_directories(startupFolder());
            c.arrange(marker.file);
            bool existed = startupFileExists(marker.file);
            log_->clear();
            EXPECT_EQ(marker.isCurrent(), c.current);
            EXPECT_EQ(startupFileExists(marker.file), existed && !c.removedAsStale);
            EXPECT_EQ(log_->contains(marker.staleLine), c.removedAsStale);
        }
    }
}

TEST_F(StartupMarkersTest, ShorterCurrentTokenDoesNotMatchALongerOne) {
    writeStartupFile("ui-user-quit.flag", "boot=2081a160-234a time=x reason=y\n");
    setBootToken("2081a160");
    EXPECT_FALSE(hasUserQuitMarkerForCurrentBoot(std::nullopt));
    EXPECT_FALSE(startupFileExists("ui-user-quit.flag"));
}

TEST_F(StartupMarkersTest, ClearingTheUserQuitMarker) {
    clearUserQuitMarker(std::nullopt, "manual UI launch");
    EXPECT_TRUE(log_->lines().empty());

    writeUserQuitMarker("tray/menu quit");  // of this boot: cleared all the same
    log_->clear();
    clearUserQuitMarker(std::nullopt, "manual UI launch");
    EXPECT_FALSE(startupFileExists("ui-user-quit.flag"));
    EXPECT_EQ(log_->messages("STARTUP][UI"),
              std::vector<std::string>{"user quit marker cleared reason=manual UI launch"});

    // A folder with content cannot be removed as a file.
    std::filesystem::create_directories(startupFile("ui-user-quit.flag") + "/inner");
    log_->clear();
    clearUserQuitMarker(std::nullopt, "startup enabled");
    auto warnings = log_->messages("STARTUP][UI", "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("user quit marker clear failed reason=startup enabled error=remove ", 0), 0u)
        << warnings[0];
}

TEST_F(StartupMarkersTest, MarkerWriteFailureIsLogged) {
    std::filesystem::create_directories(home_ + "/.local/share");
    root_.write("home/tester/.local/share/Kavro", "a file where the folder belongs");
    writeUserQuitMarker("tray/menu quit");
    writeSystemTerminationMarker("NSWorkspace willPowerOff");
    auto errors = log_->messages("STARTUP][UI", "ERROR");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("user quit marker write failed error=open ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("system termination marker write failed error=open ", 0), 0u) << errors[1];
}

TEST_F(StartupMarkersTest, LoginWindowStatusOfThisBootOnly) {
    StartupUserConfiguration configuration = storedConfiguration("/opt/kavro", "20260825.5");
    writeLoginWindowServerStatus(consoleUserLookup(platform_), configuration, "KVM_STARTING",
                                 "pid=812 ports=5000,5002,5003");
    EXPECT_EQ(readStartupFile("loginwindow-server.status"),
              std::string("boot=boot-current time=") + nowText +
                  " state=KVM_STARTING detail=pid=812 ports=5000,5002,5003\n");
    EXPECT_TRUE(log_->lines().empty());
    EXPECT_EQ(readLoginWindowServerStatus(consoleUserLookup(platform_), configuration),
              std::string("boot=boot-current time=") + nowText +
                  " state=KVM_STARTING detail=pid=812 ports=5000,5002,5003");

    setBootToken("boot-next");
    EXPECT_FALSE(readLoginWindowServerStatus(consoleUserLookup(platform_), configuration));
    EXPECT_TRUE(startupFileExists("loginwindow-server.status"));  // left for the next writer
}

TEST_F(StartupMarkersTest, LoginWindowStatusFindsItsConfiguration) {
    // Nothing stored anywhere: nothing written, nothing read, nothing logged.
    writeLoginWindowServerStatus(consoleUserLookup(platform_), std::nullopt, "HELPER_STARTING", "-");
    EXPECT_FALSE(std::filesystem::exists(startupFolder()));
    EXPECT_FALSE(readLoginWindowServerStatus(consoleUserLookup(platform_), std::nullopt));
    EXPECT_TRUE(log_->lines().empty());

    // The own stored record is used when the users' folder has none.
    ASSERT_FALSE(writeStartupUserConfiguration(storedConfiguration("/opt/kavro", "20260825.5")));
    writeLoginWindowServerStatus(consoleUserLookup(platform_), std::nullopt, "STOPPING", "handoff");
    EXPECT_EQ(readLoginWindowServerStatus(consoleUserLookup(platform_), std::nullopt),
              std::string("boot=boot-current time=") + nowText + " state=STOPPING detail=handoff");
}

TEST_F(StartupMarkersTest, LoginWindowStatusWriteFailure) {
    StartupUserConfiguration configuration = storedConfiguration("/opt/kavro", "20260825.5");
    root_.write("home/tester/.local", "a file where the folder belongs");
    writeLoginWindowServerStatus(consoleUserLookup(platform_), configuration, "KVM_STARTING", "x");
    auto warnings = log_->messages("STARTUP][LOGINWINDOW", "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("status write failed state=KVM_STARTING error=", 0), 0u) << warnings[0];
}

TEST(ProcessIDText, ParsingRules) {
    struct Case {
        const char* text;
        std::optional<int32_t> pid;
    };
    const Case cases[] = {
        {" 123\n", 123},
        {"+123", 123},
        {"123", 123},
        {"\t812\r\n", 812},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        {"12a", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"", std::nullopt},
        {"1 2", std::nullopt},
        {"2147483648", std::nullopt},
        {"2147483647", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(parsePositiveProcessID(c.text), c.pid);
    }
}

TEST(GUIInstanceRecordCoding, SortedKeysAndRequiredFields) {
    GUIInstanceRecord record{812, true, "/opt/kavro", "20260825.5",
                             fromSecondsSinceReferenceDate(819072000.25)};
    EXPECT_EQ(encodeGUIInstanceRecord(record),
              "{\n"
              "  \"appVersion\" : \"20260825.5\",\n"
              "  \"bundlePath\" : \"/opt/kavro\",\n"
              "  \"pid\" : 812,\n"
              "  \"startedAt\" : 819072000.25,\n"
              "  \"supervised\" : true\n"
              "}");
    EXPECT_EQ(decodeGUIInstanceRecord(encodeGUIInstanceRecord(record)), record);
    struct Case {
        const char* name;
        const char* text;
    };
    const Case invalid[] = {
        {"pid 0", R"({"appVersion":"v","bundlePath":"/b","pid":0,"startedAt":1,"supervised":false})"},
        {"pid negative", R"({"appVersion":"v","bundlePath":"/b","pid":-4,"startedAt":1,"supervised":false})"},
        {"no startedAt", R"({"appVersion":"v","bundlePath":"/b","pid":5,"supervised":false})"},
        {"supervised as number",
         R"({"appVersion":"v","bundlePath":"/b","pid":5,"startedAt":1,"supervised":1})"},
        {"not JSON", "pid=5"},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeGUIInstanceRecord(c.text));
    }
}

TEST_F(StartupMarkersTest, InstanceMarkersWrittenReadAndRemoved) {
    writeGUIInstanceMarker(812, true);
    EXPECT_EQ(readStartupFile("ui.pid"), "812\n");
    const std::string bundle = ownAppBundlePath();
    GUIInstanceRecord expected{812, true, bundle, "20260825.5", clock_->now()};
    EXPECT_EQ(readGUIInstanceRecord(std::nullopt), expected);
    EXPECT_EQ(readGUIInstancePID(std::nullopt), 812);
    EXPECT_EQ(log_->messages("STARTUP][UI", "INFO"),
              std::vector<std::string>{
                  "instance marker written pid=812 supervised=1 version=20260825.5 bundle=" + bundle});

    removeGUIInstanceMarker(813);  // a newer instance's markers are not ours to remove
    EXPECT_TRUE(startupFileExists("ui.pid"));
    EXPECT_TRUE(startupFileExists("ui-instance.json"));
    removeGUIInstanceMarker(812);
    EXPECT_FALSE(startupFileExists("ui.pid"));
    EXPECT_FALSE(startupFileExists("ui-instance.json"));
    EXPECT_EQ(log_->lines().size(), 1u);
}

TEST_F(StartupMarkersTest, InstanceMarkerWriteFailures) {
    // The record cannot replace a folder; the pid file already written stays.
    std::filesystem::create_directories(startupFile("ui-instance.json") + "/inner");
    writeGUIInstanceMarker(812, false);
    EXPECT_EQ(readStartupFile("ui.pid"), "812\n");
    auto errors = log_->messages("STARTUP][UI", "ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("instance marker write failed pid=812 error=rename ui-instance.json failed", 0),
              0u)
        << errors[0];
    EXPECT_FALSE(readGUIInstanceRecord(std::nullopt));
}

TEST_F(StartupMarkersTest, UnreadableInstanceFilesCountAsNone) {
    writeStartupFile("ui.pid", "\xff\x31\x32");
    EXPECT_FALSE(readGUIInstancePID(std::nullopt));
    std::filesystem::remove(startupFile("ui.pid"));
    std::filesystem::create_directories(startupFile("ui.pid"));
    EXPECT_FALSE(readGUIInstancePID(std::nullopt));
    writeStartupFile("ui-instance.json",
                     R"({"appVersion":"v","bundlePath":"/b","pid":0,"startedAt":1,"supervised":false})");
    EXPECT_FALSE(readGUIInstanceRecord(std::nullopt));
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(StartupMarkersTest, ClearingStaleMarkers) {
    clearGUIInstanceMarkers(std::nullopt, "PID reused or recorded process is not Kavro UI");
    EXPECT_TRUE(log_->lines().empty());
    writeStartupFile("ui-instance.json", "{}");
    clearGUIInstanceMarkers(std::nullopt, "PID reused or recorded process is not Kavro UI");
    EXPECT_FALSE(startupFileExists("ui-instance.json"));
    EXPECT_EQ(log_->messages("STARTUP][UI", "WARN"),
              std::vector<std::string>{
                  "stale GUI markers removed reason=PID reused or recorded process is not Kavro UI"});
}

TEST_F(StartupMarkersTest, StaleMarkersOfGoneProcessesOnly) {
    struct Case {
        const char* name;
        bool alive;  // the fake table answers like the signal-0 probe (another user's process is alive)
        bool kept;
    };
    const Case cases[] = {{"process gone", false, false}, {"process of another user", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStartupFile("ui.pid", "4242\n");
        writeStartupFile("ui-instance.json", "{}");
        processes_->add({platform::ProcessInfo{4242, 4999, "", {}}, c.alive});
        removeStaleGUIInstanceMarker(*processes_, std::nullopt);
        EXPECT_EQ(startupFileExists("ui.pid"), c.kept);
        EXPECT_EQ(startupFileExists("ui-instance.json"), c.kept);
    }
    // No pid: nothing happens.
    writeStartupFile("ui.pid", "x");
    writeStartupFile("ui-instance.json", "{}");
    removeStaleGUIInstanceMarker(*processes_, std::nullopt);
    EXPECT_TRUE(startupFileExists("ui.pid"));
    EXPECT_TRUE(log_->lines().empty());
}

}  // namespace
}  // namespace kavro::test
