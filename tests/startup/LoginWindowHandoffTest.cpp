#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "startup/LoginWindowHandoff.h"
#include "startup/ServicePorts.h"
#include "startup/StartupClock.h"
#include "startup/StartupFixture.h"

namespace kavro::test {
namespace {

constexpr int32_t helperPID = 812;
constexpr double nowEpoch = 1787616000.0;  // the fixture's virtual wall time

class LoginWindowHandoffTest : public StartupTest {
  protected:
    void SetUp() override {
        configuration_ = storedConfiguration("/opt/kavro", "20260825.5");
        processes_->addKavro(helperPID, {"--loginwindow-helper"}, "/opt/kavro/bin/kavro");
    }
    std::string rejection(const std::string& reason) {
        return "stale ui ownership request removed reason=" + reason;
    }

    StartupUserConfiguration configuration_;
};

TEST_F(LoginWindowHandoffTest, RequestLineAndAcceptance) {
    processes_->addKavro(ownPID(), {}, "/opt/kavro/bin/kavro");
    writeStartupFile("boot-ports.released", "time=x reason=y\n");
    writeUIHandoffRequest(configuration_);
    EXPECT_EQ(readStartupFile("ui-handoff.request"),
              "time=2026-08-25T00:00:00Z epoch=1787616000.0 pid=" + std::to_string(ownPID()) + "\n");
    EXPECT_FALSE(startupFileExists("boot-ports.released"));
    EXPECT_EQ(log_->messages("STARTUP][HANDOFF"),
              std::vector<std::string>{"ui ownership requested pid=" + std::to_string(ownPID())});
    // Accepted and left in place, as often as it is asked.
    EXPECT_TRUE(readUIHandoffRequest(platform_, configuration_));
    EXPECT_TRUE(readUIHandoffRequest(platform_, configuration_));
    EXPECT_TRUE(startupFileExists("ui-handoff.request"));
}

TEST_F(LoginWindowHandoffTest, RequestValidity) {
    struct Case {
        const char* name;
        std::string content;
        bool valid;
        std::string reason;  // of the rejection
    };
    auto line = [](double epoch, const std::string& pid) {
        return "time=x epoch=" + std::to_string(epoch) + " pid=" + pid + "\n";
    };
    const Case cases[] = {
        {"fresh", line(nowEpoch - 1, "812"), true, ""},
        {"30 s old", line(nowEpoch - 30, "812"), true, ""},
        {"31 s old", line(nowEpoch - 31, "812"), false, "request expired pid=812 age_s=31.0"},
        {"4 s ahead", line(nowEpoch + 4, "812"), true, ""},
        {"6 s ahead", line(nowEpoch + 6, "812"), false, "request expired pid=812 age_s=-6.0"},
        {"epoch not a number", "epoch=nan pid=812", false, "request expired pid=812 age_s=nan"},
        {"first usable pid", "pid=abc pid=0 pid=812 epoch=" + std::to_string(nowEpoch), true, ""},
        {"signed pid", "pid=+812\nepoch=" + std::to_string(nowEpoch), true, ""},
        {"empty", "", false, "invalid request contents"},
        {"no pid token", "time=x epoch=1", false, "invalid request contents"},
        {"pid only negative", "pid=-812 epoch=1", false, "invalid request contents"},
        {"invalid bytes", "pid=812 \xff", false, "invalid request contents"},
        {"requester gone", line(nowEpoch, "813"), false, "request process not running pid=813"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        writeStartupFile("ui-handoff.request", c.content);
        EXPECT_EQ(readUIHandoffRequest(platform_, configuration_), c.valid);
        EXPECT_EQ(startupFileExists("ui-handoff.request"), c.valid);
        if (c.valid) {
            EXPECT_TRUE(log_->lines().empty());
        } else {
            EXPECT_EQ(log_->messages("STARTUP][HANDOFF", "WARN"),
                      std::vector<std::string>{rejection(c.reason)});
        }
    }
    log_->clear();
    std::filesystem::remove(startupFile("ui-handoff.request"));
    EXPECT_FALSE(readUIHandoffRequest(platform_, configuration_));
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(LoginWindowHandoffTest, RequestWithoutEpochIsJudgedByItsFileTime) {
    struct Case {
        double ageSeconds;
        bool valid;
    };
    for (const auto& c : {Case{10, true}, Case{40, false}}) {
        SCOPED_TRACE(c.ageSeconds);
        writeStartupFile("ui-handoff.request", "time=x pid=812\n");
        utimbuf times{static_cast<time_t>(nowEpoch - c.ageSeconds),
                      static_cast<time_t>(nowEpoch - c.ageSeconds)};
        ASSERT_EQ(::utime(startupFile("ui-handoff.request").c_str(), &times), 0);
        EXPECT_EQ(readUIHandoffRequest(platform_, configuration_), c.valid);
    }
    EXPECT_TRUE(log_->contains("request expired pid=812 age_s=40.0"));
}

TEST_F(LoginWindowHandoffTest, HelperPIDMarker) {
    struct Case {
        const char* name;
        const char* content;
        std::optional<int32_t> running;
        bool fileStays;
    };
    processes_->addKavro(900, {}, "/usr/bin/vim");             // a reused id: alive, but another program
    processes_->add({platform::ProcessInfo{901, 0, "", {}}});  // root's helper, not visible to this user
    const Case cases[] = {
        {"live helper", " 812\n", 812, true},
        {"gone helper", "813\n", std::nullopt, false},
        {"id reused by another program", "900", std::nullopt, false},
        {"helper this user may not inspect", "901", 901, true},
        {"letters", "x", std::nullopt, true},
        {"invalid bytes",
         "8\xff"
         "12",
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStartupFile("loginwindow-helper.pid", c.content);
        EXPECT_EQ(isLoginWindowHelperRunning(platform_, configuration_), c.running);
        EXPECT_EQ(startupFileExists("loginwindow-helper.pid"), c.fileStays);
    }
    EXPECT_TRUE(log_->lines().empty());

    writeStartupFile("loginwindow-helper.pid", "901\n");
    removeLoginWindowHelperPIDMarker(platform_, 812, configuration_);  // names another live process: stays
    EXPECT_TRUE(startupFileExists("loginwindow-helper.pid"));
    writeLoginWindowHelperPIDMarker(812, configuration_);
    EXPECT_EQ(readStartupFile("loginwindow-helper.pid"), "812\n");
    removeLoginWindowHelperPIDMarker(platform_, 812, configuration_);
    EXPECT_FALSE(startupFileExists("loginwindow-helper.pid"));
    EXPECT_EQ(log_->messages("STARTUP][LOGINWINDOW"),
              std::vector<std::string>{"helper pid marker written pid=812"});
}

TEST_F(LoginWindowHandoffTest, EpochResetAndCleanup) {
    resetLoginWindowEpoch(std::nullopt);
    EXPECT_TRUE(log_->lines().empty());
    writeStartupFile("loginwindow-helper.pid", "812\n");
    resetLoginWindowEpoch(configuration_);
    EXPECT_EQ(log_->messages("STARTUP][HANDOFF"),
              std::vector<std::string>{
                  "loginwindow epoch reset stale_request=0 stale_release=0 stale_helper_pid=1"});
    EXPECT_FALSE(startupFileExists("loginwindow-helper.pid"));

    writeStartupFile("ui-handoff.request", "x");
    writeStartupFile("boot-ports.released", "x");
    writeStartupFile("boot-service.pid", "1");
    clearUIHandoffMarkers(configuration_);
    removeBootServicePIDMarker(configuration_);
    EXPECT_FALSE(startupFileExists("ui-handoff.request"));
    EXPECT_FALSE(startupFileExists("boot-ports.released"));
    EXPECT_FALSE(startupFileExists("boot-service.pid"));
}

TEST_F(LoginWindowHandoffTest, ReleaseAcknowledgementIsWrittenOnce) {
    writeBootPortsReleased(configuration_, "ui-handoff");
    EXPECT_EQ(readStartupFile("boot-ports.released"), "time=2026-08-25T00:00:00Z reason=ui-handoff\n");
    clock_->advance(5);
    writeBootPortsReleased(configuration_, "again");
    EXPECT_EQ(readStartupFile("boot-ports.released"), "time=2026-08-25T00:00:00Z reason=ui-handoff\n");
    EXPECT_EQ(log_->messages("STARTUP][HANDOFF"),
              std::vector<std::string>{"boot release acknowledged reason=ui-handoff"});
}

TEST_F(LoginWindowHandoffTest, WriteFailures) {
    root_.write("home/tester/.local", "a file where the folder belongs");
    writeLoginWindowHelperPIDMarker(812, configuration_);
    writeUIHandoffRequest(configuration_);
    writeBootPortsReleased(configuration_, "r");
    auto starts = [](const std::vector<std::string>& lines, const std::string& prefix) {
        return lines.size() == 1 && lines[0].rfind(prefix, 0) == 0;
    };
    EXPECT_TRUE(starts(log_->messages("STARTUP][LOGINWINDOW", "ERROR"),
                       "helper pid marker write failed pid=812 error="));
    auto handoff = log_->messages("STARTUP][HANDOFF", "ERROR");
    ASSERT_EQ(handoff.size(), 2u);
    EXPECT_EQ(handoff[0].rfind("ui ownership request failed error=", 0), 0u);
    EXPECT_EQ(handoff[1].rfind("boot release acknowledgement failed error=", 0), 0u);
}

// The whole hand-over on virtual time: the helper owns the ports, the desktop
// asks for them and polls every 100 ms for the helper to leave; the helper's
// timer sees the request, stops its listeners, waits for the ports and exits.
TEST_F(LoginWindowHandoffTest, HandOverBetweenHelperAndDesktop) {
    ScopedManualMainExecutor executor;
    startup_testing::setClock(&executor->manualClock(), [](double) { FAIL() << "nothing here may block"; });
    processes_->addKavro(ownPID(), {}, "/opt/kavro/bin/kavro");

    // Helper start: a new epoch, its pid marker, its pipeline holding all three ports.
    resetLoginWindowEpoch(configuration_);
    writeLoginWindowHelperPIDMarker(helperPID, configuration_);
    clearUIHandoffMarkers(configuration_);
    std::vector<uint16_t> held = {5000, 5002, 5003};
    double listenersClosedAt = -1;
    bool helperExited = false;
    ServicePortReleaseResult released;
    TimerHandle helperTick = executor->postRepeating(0.5, [&] {
        if (helperExited || listenersClosedAt >= 0 || !readUIHandoffRequest(platform_, configuration_))
            return;
        listenersClosedAt = executor->clock().uptime();
        // The listeners close one after another; 5003 lingers a little.
        executor->postAfter(0.05, [&] { held = {5003}; });
        executor->postAfter(0.35, [&] { held.clear(); });
        waitForServicePortRelease(
            3, 1.5, 0.1,
            [&](const ServicePortReleaseResult& result) {
                released = result;
                writeBootPortsReleased(configuration_, "ui-handoff");
                removeLoginWindowHelperPIDMarker(platform_, helperPID, configuration_);
                processes_->setAlive(helperPID, false);
                helperExited = true;
            },
            executor.shared(), [&] { return held; });
    });

    // Desktop: the request, then polling every 100 ms for at most 12 s.
    executor->advance(1.0);
    const double asked = executor->clock().uptime();
    writeUIHandoffRequest(configuration_);
    std::optional<int32_t> helper = isLoginWindowHelperRunning(platform_, configuration_);
    EXPECT_EQ(helper, helperPID);
    double desktopDone = -1;
    std::function<void()> poll = [&] {
        helper = isLoginWindowHelperRunning(platform_, configuration_);
        if (!helper || executor->clock().uptime() - asked >= 12.0) {
            desktopDone = executor->clock().uptime();
            return;
        }
        executor->postAfter(0.1, poll);
    };
    executor->postAfter(0.1, poll);
    executor->advance(13.0);
    helperTick.cancel();

    ASSERT_TRUE(helperExited);
    EXPECT_TRUE(released.released);
    EXPECT_FALSE(released.timedOut);
    EXPECT_TRUE(released.occupiedPorts.empty());
    // First free probe at +0.4 s (0.0 busy, 0.1-0.3 with 5003), then two more 0.1 s apart.
    EXPECT_EQ(released.elapsedMilliseconds, 600);
    EXPECT_FALSE(helper);
    EXPECT_GT(desktopDone, listenersClosedAt);
    EXPECT_LT(desktopDone - asked, 2.0);
    EXPECT_TRUE(startupFileExists("boot-ports.released"));
    EXPECT_FALSE(startupFileExists("loginwindow-helper.pid"));
    EXPECT_EQ(log_->messages("STARTUP][HANDOFF"),
              (std::vector<std::string>{
                  "loginwindow epoch reset stale_request=0 stale_release=0 stale_helper_pid=0",
                  "ui ownership requested pid=" + std::to_string(ownPID()),
                  "boot release acknowledged reason=ui-handoff"}));
    startup_testing::setClock(clock_.get(), [clock = clock_](double seconds) { clock->advance(seconds); });
}

}  // namespace
}  // namespace kavro::test
