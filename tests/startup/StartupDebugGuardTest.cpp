#include <gtest/gtest.h>

#include <filesystem>

#include "base/Time.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupFixture.h"

namespace kavro::test {
namespace {

class StartupDebugGuardTest : public StartupTest {
  protected:
    void writePauseRecord(const std::string& token) {
        writeStartupFile(
            "development-background-pause.json",
            StartupDebugGuard::encodePauseRecord({token, clock_->now(), 77, "/opt/kavro/bin/kavro"}));
    }
    // Background processes of this user and others, as the early stop sees them.
    void addBackgroundProcesses() {
        const std::string kavro = "/opt/kavro/bin/kavro";
        processes_->addKavro(601, {"--ui-supervisor"}, kavro);
        processes_->addKavro(602, {"--supervised-ui"}, kavro);
        processes_->addKavro(603, {"--loginwindow-helper"}, kavro);
        processes_->addKavro(604, {"--session-server"}, kavro);
        processes_->addKavro(605, {"--session-server"}, kavro, ::getuid() + 1);  // another user's
        processes_->addKavro(606, {"--root-server"}, kavro);                     // not stopped
        processes_->addKavro(607, {"notes--ui-supervisor"}, kavro);  // option only as part of a word
        processes_->add(
            {platform::ProcessInfo{608, ::getuid(), "/usr/bin/vim", {"vim", "Kavro --ui-supervisor"}}});
    }
    std::vector<std::string> earlyStopLines(const std::vector<int>& statuses) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < 4; ++i) {
            lines.push_back(std::string("early background stop pattern=") + earlyStopPatterns[i].pattern +
                            " status=" + std::to_string(statuses[i]));
        }
        return lines;
    }
};

TEST(StartupDebugGuardEnvironment, DevelopmentLaunchNeedsExactlyTheForceFlag) {
    struct Case {
        const char* force;
        const char* allow;
        bool development;
    };
    const Case cases[] = {
        {"1", nullptr, true},      {"1", "1", false},      {"1", "0", true},         {nullptr, "0", false},
        {nullptr, nullptr, false}, {" 1", nullptr, false}, {"true", nullptr, false}, {"1", "1 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::PrintToString(std::make_pair(c.force ? c.force : "-", c.allow ? c.allow : "-")));
        ScopedEnvironment force("KAVRO_FORCE_DEVELOPMENT_PAUSE", c.force);
        ScopedEnvironment allow("KAVRO_ALLOW_BACKGROUND_DURING_DEBUG", c.allow);
        EXPECT_EQ(StartupDebugGuard::isDevelopmentBundle(), c.development);
    }
}

TEST_F(StartupDebugGuardTest, PauseRecordLayout) {
    StartupDebugGuard::PauseRecord record{"boot-current", fromSecondsSinceReferenceDate(819072000.5), 77,
                                          "/opt/kavro/bin/kavro"};
    EXPECT_EQ(StartupDebugGuard::encodePauseRecord(record),
              "{\n"
              "  \"bootToken\" : \"boot-current\",\n"
              "  \"createdAt\" : 819072000.5,\n"
              "  \"executablePath\" : \"/opt/kavro/bin/kavro\",\n"
              "  \"pid\" : 77\n"
              "}");
    EXPECT_EQ(StartupDebugGuard::decodePauseRecord(R"({"pid":77,"executablePath":"/opt/kavro/bin/kavro",
        "createdAt":819072000.5,"bootToken":"boot-current"})"),
              record);
}

TEST_F(StartupDebugGuardTest, PauseValidity) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool active;
        bool fileStays;
    };
    const Case cases[] = {
        {"this boot", [&] { writePauseRecord("boot-current"); }, true, true},
        {"an older boot", [&] { writePauseRecord("boot-older"); }, false, false},
        {"a longer token", [&] { writePauseRecord("boot-current-2"); }, false, false},
        {"a missing key",
         [&] { writeStartupFile("development-background-pause.json", R"({"bootToken":"boot-current"})"); },
         false, true},
        {"broken JSON", [&] { writeStartupFile("development-background-pause.json", "{\"bootToken\":"); },
         false, true},
        {"a folder in its place",
         [&] { std::filesystem::create_directories(startupFile("development-background-pause.json")); },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(startupFolder());
        c.arrange();
        log_->clear();
        EXPECT_EQ(StartupDebugGuard::isPauseActive(std::nullopt), c.active);
        EXPECT_EQ(startupFileExists("development-background-pause.json"), c.fileStays);
        EXPECT_TRUE(log_->lines().empty());
    }
    std::filesystem::remove_all(startupFolder());
    EXPECT_FALSE(StartupDebugGuard::isPauseActive(std::nullopt));
}

TEST_F(StartupDebugGuardTest, DevelopmentLaunchPausesAndStopsOwnBackgroundProcesses) {
    ScopedEnvironment force("KAVRO_FORCE_DEVELOPMENT_PAUSE", "1");
    addBackgroundProcesses();
    StartupDebugGuard::handleManualUILaunch(*processes_);

    auto record = StartupDebugGuard::decodePauseRecord(readStartupFile("development-background-pause.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record,
              (StartupDebugGuard::PauseRecord{"boot-current", clock_->now(), ownPID(), ownExecutablePath()}));
    EXPECT_EQ(readStartupFile("development-background-refresh.request"),
              "time=2026-08-25T00:00:00Z boot=boot-current reason=manual development/Debug UI launch\n");
    EXPECT_TRUE(StartupDebugGuard::isPauseActive(std::nullopt));

    std::vector<std::string> expected = {
        "background services paused for current boot reason=manual "
        "development/Debug UI launch pid=" +
        std::to_string(ownPID()) + " executable=" + ownExecutablePath()};
    for (const auto& line : earlyStopLines({0, 0, 0, 0})) expected.push_back(line);
    EXPECT_EQ(log_->messages("STARTUP][DEBUG"), expected);
    // Only this user's Kavro processes of the four roles, each once, in table order.
    EXPECT_EQ(processes_->signalsSent(),
              (std::vector<std::pair<int32_t, int>>{
                  {601, SIGTERM}, {602, SIGTERM}, {603, SIGTERM}, {604, SIGTERM}}));
}

TEST_F(StartupDebugGuardTest, ManualLaunchOfTheRegisteredInstallation) {
    ASSERT_FALSE(writeStartupUserConfiguration(storedConfiguration(ownAppBundlePath(), "20260825.5")));
    addBackgroundProcesses();
    StartupDebugGuard::handleManualUILaunch(*processes_);
    EXPECT_TRUE(log_->lines().empty());
    EXPECT_TRUE(processes_->signalsSent().empty());
    EXPECT_FALSE(startupFileExists("development-background-resume.request"));

    // With a pause of this boot: cleared, and the jobs are to be resumed.
    writePauseRecord("boot-current");
    StartupDebugGuard::handleManualUILaunch(*processes_);
    EXPECT_FALSE(startupFileExists("development-background-pause.json"));
    EXPECT_EQ(log_->messages("STARTUP][DEBUG"),
              std::vector<std::string>{"background pause cleared reason=manual non-development UI launch"});
    EXPECT_EQ(readStartupFile("development-background-resume.request"),
              "time=2026-08-25T00:00:00Z boot=boot-current reason=resume after non-development UI launch\n");
}

TEST_F(StartupDebugGuardTest, ManualLaunchOfAnotherInstallation) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> version;
        const char* shown;
    };
    const Case cases[] = {
        {"registered elsewhere", "/opt/old-kavro", "20260101.1",
         "configured_path=/opt/old-kavro current_path=%s configured_version=20260101.1"},
        {"registered without path and version", std::nullopt, std::nullopt,
         "configured_path=- current_path=%s configured_version=-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        ASSERT_FALSE(writeStartupUserConfiguration(storedConfiguration(c.bundle, c.version)));
        processes_->listable = false;
        StartupDebugGuard::handleManualUILaunch(*processes_);
        std::string shown = c.shown;
        shown.replace(shown.find("%s"), 2, ownAppBundlePath());
        EXPECT_EQ(log_->messages("STARTUP][UI", "WARN"),
                  std::vector<std::string>{"manual UI target differs from registered background "
                                           "action=stop-stale-user-processes " +
                                           shown + " current_version=20260825.5"});
        std::vector<std::string> failures;
        for (const auto& target : earlyStopPatterns) {
            failures.push_back(std::string("early background stop failed pattern=") + target.pattern +
                               " error=process table unavailable");
        }
        EXPECT_EQ(log_->messages("STARTUP][DEBUG", "WARN"), failures);
    }
}

TEST_F(StartupDebugGuardTest, NothingMatchesGivesStatusOne) {
    StartupDebugGuard::stopBackgroundProcessesEarly(*processes_);
    EXPECT_EQ(log_->messages("STARTUP][DEBUG"), earlyStopLines({1, 1, 1, 1}));
}

TEST_F(StartupDebugGuardTest, RequestsAreConsumedOnce) {
    StartupUserConfiguration configuration = resolveStartupConfiguration(std::nullopt);
    StartupDebugGuard::writeRequest("development-background-refresh.request", configuration, "x");
    EXPECT_TRUE(StartupDebugGuard::consumeRequest("development-background-refresh.request"));
    EXPECT_FALSE(StartupDebugGuard::consumeRequest("development-background-refresh.request"));
    // A request of an older boot is consumed all the same.
    writeStartupFile("development-background-resume.request", "time=x boot=boot-older reason=y\n");
    EXPECT_TRUE(StartupDebugGuard::consumeRequest("development-background-resume.request"));

    std::filesystem::create_directories(startupFile("development-background-resume.request") + "/inner");
    EXPECT_FALSE(StartupDebugGuard::consumeRequest("development-background-resume.request"));
    auto warnings = log_->messages("STARTUP][DEBUG", "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0].rfind("request consume failed file=development-background-resume.request error=", 0), 0u);
}

TEST_F(StartupDebugGuardTest, WriteFailures) {
    root_.write("home/tester/.local", "a file where the folder belongs");
    StartupUserConfiguration configuration = resolveStartupConfiguration(std::nullopt);
    StartupDebugGuard::writePause(configuration, "manual development/Debug UI launch");
    StartupDebugGuard::writeRequest("development-background-resume.request", configuration, "y");
    auto errors = log_->messages("STARTUP][DEBUG", "ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0].rfind("background pause write failed reason=manual development/Debug UI launch error=", 0),
        0u);
    auto warnings = log_->messages("STARTUP][DEBUG", "WARN");
    ASSERT_EQ(warnings.size(), 1u);  // no refresh request and no "paused" line after the failure
    EXPECT_EQ(warnings[0].rfind("request write failed file=development-background-resume.request error=", 0),
              0u);
}

TEST_F(StartupDebugGuardTest, RoleStateLineAndStalePauseRemoval) {
    writePauseRecord("boot-older");
    StartupDebugGuard::logRoleState(ProcessRole::bootService, std::nullopt);
    EXPECT_EQ(log_->messages("STARTUP][DEBUG", "INFO"),
              std::vector<std::string>{"state role=boot-service development_bundle=0 pause_active=0 bundle=" +
                                       ownAppBundlePath()});
    EXPECT_FALSE(startupFileExists("development-background-pause.json"));
}

TEST_F(StartupDebugGuardTest, ClearingThePause) {
    StartupDebugGuard::clearPause(std::nullopt, "startup enabled");
    EXPECT_TRUE(log_->lines().empty());
    writePauseRecord("boot-older");
    EXPECT_FALSE(StartupDebugGuard::clearPauseIfActive(std::nullopt, "x"));
    writePauseRecord("boot-current");
    EXPECT_TRUE(StartupDebugGuard::clearPauseIfActive(std::nullopt, "startup disabled"));
    EXPECT_EQ(log_->messages("STARTUP][DEBUG"),
              std::vector<std::string>{"background pause cleared reason=startup disabled"});
}

}  // namespace
}  // namespace kavro::test
