// The user-interface supervisor on virtual time with a fake launcher, the
// start-up markers in a private home and a fake notification centre: the
// start checks, the relaunch and its back-off, what suppresses a launch, the
// presentation nudges, a launch that never reports, and the exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/supervisor/UISupervisorController.h"
#include "startup/StartupFixture.h"
#include "support/fakes/FakeDistributedNotificationCenter.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class FakeLauncher final : public platform::ApplicationLauncher {
  public:
    bool hasGraphicalSession() const override { return graphical; }
    void open(const platform::ApplicationLaunchRequest& request,
              std::function<void(std::optional<int32_t>, const std::string&)> completion) override {
        requests.push_back(request);
        pending.push_back(std::move(completion));
    }
    // Answers the oldest open request.
    void answer(std::optional<int32_t> pid, const std::string& error = "") {
        auto completion = std::move(pending.front());
        pending.erase(pending.begin());
        completion(pid, error);
    }
    bool graphical = true;
    std::vector<platform::ApplicationLaunchRequest> requests;
    std::vector<std::function<void(std::optional<int32_t>, const std::string&)>> pending;
};

class UISupervisorControllerTest : public StartupTest {
  public:
    UISupervisorControllerTest() {
        // The supervisor's INFO lines are written in diagnostic mode only.
        log_.reset();
        log_ = std::make_unique<LogCapture>(true);
        root_.write("opt/kavro/bin/kavro", "#!/bin/sh\n");
        bundle = root_.file("opt/kavro");
    }
    std::shared_ptr<UISupervisorController> make(StartupUserConfiguration configuration) {
        UISupervisorDependencies d;
        d.executor = main;
        d.isPauseActive = [this](const OptionalStartupConfiguration&) { return paused; };
        d.hasSystemTerminationMarker = [this](const OptionalStartupConfiguration&) { return powerOff; };
        d.hasUserQuitMarker = [this](const OptionalStartupConfiguration&) { return userQuit; };
        d.existingGUIInstance = [this](const OptionalStartupConfiguration&) { return instance; };
        d.removeStaleGUIInstanceMarker = [this](const OptionalStartupConfiguration&) { ++staleRemovals; };
        d.ownBundlePath = [this] { return bundle; };
        d.launcher = launcher;
        d.terminateApplication = [this](int32_t pid) { terminated.push_back(pid); };
        d.notifications = notifications;
        d.currentLogFilePath = [] { return std::string("/home/tester/kavro-mac.log"); };
        d.exitProcess = [this](int status) { exits.push_back(status); };
        d.pid = 600;
        return UISupervisorController::create(std::move(configuration), std::move(d));
    }
    std::shared_ptr<UISupervisorController> started() {
        auto controller = make(storedConfiguration(bundle, "20260825.5"));
        controller->start();
        return controller;
    }
    GUIInstanceRecord supervisedInstance(int32_t pid) {
        return GUIInstanceRecord{pid, true, bundle, "20260825.5", {}};
    }
    std::vector<std::string> messages() { return log_->messages("STARTUP][SUPERVISOR"); }

    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock_);
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    std::shared_ptr<FakeDistributedNotificationCenter> notifications =
        std::make_shared<FakeDistributedNotificationCenter>();
    std::string bundle;
    bool paused = false;
    bool powerOff = false;
    bool userQuit = false;
    std::optional<GUIInstanceRecord> instance;
    int staleRemovals = 0;
    std::vector<int32_t> terminated;
    std::vector<int> exits;
};

TEST_F(UISupervisorControllerTest, StartChecks) {
    struct Case {
        std::string name;
        std::optional<std::string> bundlePath;
        std::string version;
        bool paused;
        bool powerOff;
        std::string line;
        bool exits;
    };
    const std::vector<Case> cases = {
        {"a development pause", "", "20260825.5", true, false,
         "[WARN] [STARTUP][DEBUG] [bg] supervisor suppressed for current boot action=exit-success pid=600",
         true},
        {"another copy", "/usr/local/kavro", "20260825.5", false, false,
         "stale registered path configured_path=/usr/local/kavro current_path=", true},
        {"no registered copy", std::nullopt, "20260825.5", false, false,
         "stale registered path configured_path=- current_path=", true},
        {"a power-off of this boot", "", "20260825.5", false, true,
         "system termination marker active action=exit-success-no-ui-relaunch", true},
        {"another build of this copy", "", "20260801.1", false, false,
         "same-bundle version drift accepted configured_version=20260801.1 current_version=20260825.5",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        exits.clear();
        launcher->requests.clear();
        paused = c.paused;
        powerOff = c.powerOff;
        auto configuration =
            storedConfiguration(c.bundlePath && c.bundlePath->empty() ? bundle : c.bundlePath, c.version);
        auto controller = make(configuration);
        controller->start();
        EXPECT_TRUE(log_->contains(c.line)) << c.line;
        EXPECT_EQ(exits.size(), c.exits ? 1u : 0u);
        EXPECT_EQ(launcher->requests.empty(), c.exits);
        if (!c.exits) controller->handleTerminationSignal(SIGTERM);
    }
}

TEST_F(UISupervisorControllerTest, AMissingInstanceIsLaunchedAndRelaunchedWithBackOff) {
    auto controller = started();
    EXPECT_EQ(staleRemovals, 1);
    EXPECT_THAT(messages(),
                testing::Contains("state reason=launch running=0 pid=- manual_owner=0 suppressed=0"));
    ASSERT_EQ(launcher->requests.size(), 1u);
    EXPECT_EQ(launcher->requests[0].executablePath, bundle + "/bin/kavro");
    EXPECT_EQ(launcher->requests[0].arguments, std::vector<std::string>{"--supervised-ui"});
    EXPECT_EQ(launcher->requests[0].environment,
              (std::map<std::string, std::string>{{"KAVRO_LAUNCHED_BY_SUPERVISOR", "1"}}));
    EXPECT_TRUE(log_->contains("application open requested reason=gui missing app=" + bundle +
                               " creates_new=1 activates=1"));
    // While the open is under way no second one starts.
    main->advance(3);
    EXPECT_EQ(launcher->requests.size(), 1u);

    // Started, then died at once each time: the holds and delays grow with the launches that started.
    struct Step {
        double wait;  // until the next launch
        int attempts;
    };
    for (const Step step : {Step{3, 1}, Step{3, 2}, Step{3, 3}, Step{3, 4}}) {
        launcher->answer(4000 + step.attempts);
        main->runPending();
        EXPECT_EQ(controller->launchAttempts(), step.attempts);
        EXPECT_TRUE(log_->contains("UI started pid=" + std::to_string(4000 + step.attempts) +
                                   " attempt=" + std::to_string(step.attempts)));
        const size_t before = launcher->requests.size();
        main->advance(step.wait - 1);
        EXPECT_EQ(launcher->requests.size(), before);
        main->advance(1);
        EXPECT_EQ(launcher->requests.size(), before + 1);
    }
    // Failed opens wait by the launches so far: 30 s after four.
    launcher->answer(std::nullopt, "Permission denied");
    main->runPending();
    EXPECT_TRUE(log_->contains("application open failed error=Permission denied app=" + bundle));
    EXPECT_TRUE(log_->contains("retry scheduled delay_ms=30000 attempt=4"));
    main->advance(29);
    EXPECT_EQ(launcher->requests.size(), 5u);
    main->advance(1);
    EXPECT_EQ(launcher->requests.size(), 6u);
    controller->handleTerminationSignal(SIGTERM);
}

TEST_F(UISupervisorControllerTest, RetryDelays) {
    const std::vector<std::pair<int, double>> table = {{0, 1}, {1, 1}, {2, 3}, {3, 10}, {4, 30}, {9, 30}};
    for (const auto& [attempts, delay] : table)
        EXPECT_EQ(supervisorRetryDelaySeconds(attempts), delay) << attempts;
}

TEST_F(UISupervisorControllerTest, WhatKeepsItFromLaunching) {
    struct Case {
        std::string name;
        std::function<void(UISupervisorControllerTest&)> set;
        std::string state;
    };
    const std::vector<Case> cases = {
        {"the user quit in this boot", [](auto& t) { t.userQuit = true; },
         "running=0 pid=- manual_owner=0 suppressed=1"},
        {"the user runs an instance of their own",
         [](auto& t) {
             t.instance = GUIInstanceRecord{321, false, t.bundle, "20260825.5", {}};
         },
         "running=1 pid=321 manual_owner=1 suppressed=0"},
        {"no graphical session", [](auto& t) { t.launcher->graphical = false; },
         "running=0 pid=- manual_owner=0 suppressed=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        userQuit = false;
        instance.reset();
        launcher->graphical = true;
        launcher->requests.clear();
        notifications->posted.clear();
        log_->clear();
        c.set(*this);
        auto controller = started();
        main->advance(20);
        EXPECT_TRUE(launcher->requests.empty());
        EXPECT_TRUE(notifications->posted.empty());
        EXPECT_THAT(messages(), testing::Contains("state reason=launch " + c.state));
        controller->handleTerminationSignal(SIGTERM);
    }
    EXPECT_TRUE(log_->contains("graphical session unavailable action=wait"));
}

TEST_F(UISupervisorControllerTest, AFreshInstanceIsNudgedForTwelveSeconds) {
    instance = supervisedInstance(4100);
    auto controller = started();
    EXPECT_TRUE(log_->contains("supervised UI first observed pid=4100 action=verify-window-presentation"));
    main->advance(15);
    // At the first sighting, then at every second tick until the instance is 12 s old.
    ASSERT_EQ(notifications->posted.size(), 7u);
    EXPECT_EQ(notifications->posted[0].first, "com.brenlow.kavro.ui.startup-presentation-repair");
    EXPECT_EQ(notifications->posted[0].second,
              (platform::NotificationUserInfo{{"reason", "pid-4100-launch"}}));
    EXPECT_EQ(notifications->posted[1].second,
              (platform::NotificationUserInfo{{"reason", "pid-4100-timer"}}));
    EXPECT_TRUE(log_->contains("startup presentation verification nudge pid=4100 age_ms=12000"));
    // A user-quit marker stops the nudges; a new instance starts them again.
    userQuit = true;
    instance = supervisedInstance(4200);
    main->advance(3);
    EXPECT_EQ(notifications->posted.size(), 7u);
    userQuit = false;
    main->advance(1);
    EXPECT_EQ(notifications->posted.size(), 8u);
    controller->handleTerminationSignal(SIGINT);
    EXPECT_TRUE(log_->contains("agent exit signal=2 relaunch_suppressed=1"));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(UISupervisorControllerTest, ALaunchThatNeverReportsIsGivenUp) {
    auto controller = started();
    ASSERT_EQ(launcher->requests.size(), 1u);
    main->advance(29);
    EXPECT_TRUE(controller->launchInFlight());
    main->advance(1);
    EXPECT_FALSE(controller->launchInFlight());
    EXPECT_TRUE(log_->contains("application open failed error=no answer within 30 s app=" + bundle));
    main->advance(1);
    EXPECT_EQ(launcher->requests.size(), 2u);
    // The late answer of the first open changes nothing.
    launcher->answer(4000);
    main->runPending();
    EXPECT_EQ(controller->launchAttempts(), 0);
    EXPECT_TRUE(controller->launchInFlight());
    controller->handleTerminationSignal(SIGTERM);
}

TEST_F(UISupervisorControllerTest, ItEndsOnAPowerOffOrAPauseAndStopsOnlyTheInstanceItLaunched) {
    {
        auto controller = started();
        launcher->answer(4000);
        main->advance(1);
        powerOff = true;
        main->advance(1);
        EXPECT_TRUE(log_->contains(
            "system termination marker observed reason=timer action=exit-success-no-ui-relaunch"));
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_TRUE(terminated.empty());
    }
    powerOff = false;
    exits.clear();
    auto controller = started();
    launcher->answer(4001);
    main->advance(1);
    paused = true;
    main->advance(1);
    EXPECT_TRUE(log_->contains("supervisor observed development pause reason=timer action=exit-success"));
    EXPECT_EQ(terminated, std::vector<int32_t>{4001});
    EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
}  // namespace kavro::test
