#include <gtest/gtest.h>

#include <deque>

#include "session/SystemLifecycleController.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeSystemNotificationCenter.h"

namespace kavro::test {
namespace {

using platform::SystemNotification;
using Status = PermissionReport::Status;

class RecordingSession final : public LifecycleSessionHandler {
  public:
    void handleSystemWillSuspend(const std::string& reason, bool notifyPeer) override {
        calls.push_back("suspend " + reason + " notify=" + (notifyPeer ? "1" : "0"));
    }
    void handleSystemDisplayUnavailable(const std::string& reason) override {
        calls.push_back("display-unavailable " + reason);
    }
    void handleSystemResume(const std::string& reason) override { calls.push_back("resume " + reason); }
    void handleDisplayConfigurationChanged(const std::string& reason, const std::string& oldTopology,
                                           const std::string& newTopology) override {
        calls.push_back("layout " + reason + " old=" + oldTopology + " new=" + newTopology);
    }
    std::vector<std::string> calls;
};

class RecordingDiscovery final : public LifecycleDiscovery {
  public:
    void restart() override { calls.push_back("restart"); }
    std::vector<std::string> calls;
};

class RecordingVirtualScreen final : public LifecycleVirtualScreen {
  public:
    void forceExit(const std::string& reason) override { exits.push_back(reason); }
    std::vector<std::string> exits;
};

MacDisplayFingerprint layout(std::vector<MacDisplayFingerprint::Display> displays) {
    return MacDisplayFingerprint{std::move(displays)};
}

const MacDisplayFingerprint single = layout({{1, 0, 0, 1920, 1080, true}});
const MacDisplayFingerprint extended = layout({{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}});
const MacDisplayFingerprint mirrored = layout({{1, 0, 0, 1280, 1024, true}});
const MacDisplayFingerprint none;

class SystemLifecycleControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        report.screenRecording = Status::granted;
        report.accessibility = Status::granted;
        SystemLifecycleDependencies dependencies;
        dependencies.currentPermissionReport = [this] { return report; };
        dependencies.executor = executor;
        dependencies.notificationCenter = center;
        dependencies.currentDisplayFingerprint = [this] {
            if (!samples.empty()) {
                current = samples.front();
                samples.pop_front();
            }
            return current;
        };
        controller =
            SystemLifecycleController::create(store, session, discovery, virtualScreen, dependencies);
        controller->start();
        log.clear();
    }

    void post(SystemNotification notification) {
        center->post(notification);
        executor->runPending();
    }

    LogCapture log{true};
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeSystemNotificationCenter> center = std::make_shared<FakeSystemNotificationCenter>();
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::shared_ptr<RecordingDiscovery> discovery = std::make_shared<RecordingDiscovery>();
    std::shared_ptr<RecordingVirtualScreen> virtualScreen = std::make_shared<RecordingVirtualScreen>();
    PermissionReport report;
    MacDisplayFingerprint current = single;
    // Returned one per sample taken, then the last one stays.
    std::deque<MacDisplayFingerprint> samples;
    std::shared_ptr<SystemLifecycleController> controller;
};

TEST_F(SystemLifecycleControllerTest, StartInstallsSevenObserversAndLogsTheBaselineAndPermissions) {
    LogCapture startLog(true);
    auto fresh = SystemLifecycleController::create(
        store, session, discovery, virtualScreen,
        {[this] { return report; }, executor, center, [] { return extended; }});
    fresh->start();
    fresh->start();
    EXPECT_EQ(center->observerCount(), 7u + 7u);
    EXPECT_EQ(
        startLog.messages("LIFECYCLE"),
        std::vector<std::string>{"controller start display_topology=1:0,0:1920x1080:1,2:1920,0:1280x1024:0"});
    EXPECT_EQ(
        startLog.messages("PERMISSION"),
        std::vector<std::string>{"status reason=startup screen=granted accessibility=granted service=unknown "
                                 "input_monitoring=unknown finder_automation=unknown system_audio=unknown "
                                 "usb_hid=unknown"});
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);
}

TEST_F(SystemLifecycleControllerTest, LockThenSleepSuspendsOnceAndTellsThePeer) {
    post(SystemNotification::sessionDidResignActive);
    post(SystemNotification::willSleep);
    EXPECT_TRUE(controller->isSuspended());
    EXPECT_EQ(session->calls, std::vector<std::string>{"suspend session resigned active / lock notify=1"});
    EXPECT_EQ(virtualScreen->exits, std::vector<std::string>{"session resigned active / lock"});
    EXPECT_EQ(store->snapshot().message, "System suspended: session resigned active / lock");
    EXPECT_EQ(log.messages("LIFECYCLE", "WARN"),
              std::vector<std::string>{"suspend reason=session resigned active / lock notify_peer=1"});
    EXPECT_EQ(log.messages("LIFECYCLE", "INFO"),
              std::vector<std::string>{"suspend ignored duplicate reason=system will sleep"});
}

TEST_F(SystemLifecycleControllerTest, SleepWithoutLockDoesNotTellThePeer) {
    post(SystemNotification::willSleep);
    EXPECT_EQ(session->calls, std::vector<std::string>{"suspend system will sleep notify=0"});
    EXPECT_EQ(log.messages("LIFECYCLE", "WARN"),
              std::vector<std::string>{"suspend reason=system will sleep notify_peer=0"});
}

TEST_F(SystemLifecycleControllerTest, DisplaySleepDisconnectsWithoutMarkingSuspended) {
    post(SystemNotification::screensDidSleep);
    EXPECT_FALSE(controller->isSuspended());
    EXPECT_EQ(session->calls, std::vector<std::string>{"display-unavailable screens did sleep"});
    EXPECT_EQ(virtualScreen->exits, std::vector<std::string>{"screens did sleep"});
    EXPECT_EQ(log.messages("LIFECYCLE", "WARN"),
              std::vector<std::string>{"display sleep reason=screens did sleep"});
    // A later lock still counts as the first suspend.
    post(SystemNotification::sessionDidResignActive);
    EXPECT_TRUE(controller->isSuspended());
}

TEST_F(SystemLifecycleControllerTest, OnlyTheNewestResumeRunsItsDelayedChecks) {
    post(SystemNotification::willSleep);
    post(SystemNotification::didWake);
    executor->advance(0.5);
    // The layout changed while asleep: it becomes the baseline without a session call.
    current = extended;
    post(SystemNotification::sessionDidBecomeActive);
    EXPECT_FALSE(controller->isSuspended());
    EXPECT_EQ(controller->resumeSerial(), 2u);

    // The first resume's checks fall at 0.7 s and 1.2 s and do nothing.
    executor->advance(0.69);
    EXPECT_EQ(controller->stableDisplayFingerprint(), single);
    EXPECT_EQ(discovery->calls, (std::vector<std::string>{"restart", "restart"}));
    executor->advance(0.01);
    EXPECT_EQ(controller->stableDisplayFingerprint(), extended);
    executor->advance(0.49);
    EXPECT_EQ(discovery->calls.size(), 2u);
    executor->advance(0.01);
    EXPECT_EQ(discovery->calls, (std::vector<std::string>{"restart", "restart", "restart"}));
    executor->advance(10);

    EXPECT_EQ(session->calls,
              (std::vector<std::string>{"suspend system will sleep notify=0", "resume system did wake",
                                        "resume session became active / unlock"}));
    EXPECT_EQ(log.messages("LIFECYCLE][DISPLAY"),
              std::vector<std::string>{"resume baseline topology=1:0,0:1920x1080:1,2:1920,0:1280x1024:0"});
    EXPECT_EQ(log.messages("DISCOVERY"),
              (std::vector<std::string>{"restart requested reason=system did wake",
                                        "restart requested reason=session became active / unlock",
                                        "restart requested reason=delayed resume network refresh"}));
    const auto lifecycle = log.messages("LIFECYCLE", "INFO");
    EXPECT_EQ(lifecycle, (std::vector<std::string>{"resume reason=system did wake serial=1",
                                                   "resume reason=session became active / unlock serial=2"}));
    EXPECT_EQ(log.count("status reason=delayed resume check "), 1u);
}

TEST_F(SystemLifecycleControllerTest, DisplayChangeEvaluationTable) {
    struct Case {
        const char* name;
        std::vector<MacDisplayFingerprint> samples;  // immediate, then one per sample the evaluation takes
        double settleSeconds;                        // when the outcome is due after the notification
        std::vector<std::string> lines;              // LIFECYCLE][DISPLAY lines after the notification line
        bool notified;
    };
    const Case cases[] = {
        {"unchanged",
         {single, single, single},
         0.8,
         {"evaluation serial=1 topology=1:0,0:1920x1080:1 changed=0 action=ignore-notification"},
         false},
        {"confirmed",
         {extended, extended, extended, extended},
         1.4,
         {"confirmed serial=1 old=1:0,0:1920x1080:1 new=1:0,0:1920x1080:1,2:1920,0:1280x1024:0 "
          "action=notify-session"},
         true},
        {"empty then confirmed",
         {extended, none, extended, extended},
         2.0,
         {"evaluation serial=1 sample=empty action=retry",
          "confirmed serial=1 old=1:0,0:1920x1080:1 new=1:0,0:1920x1080:1,2:1920,0:1280x1024:0 "
          "action=notify-session"},
         true},
        {"empty twice",
         {none, none, none},
         1.4,
         {"evaluation serial=1 sample=empty action=retry",
          "evaluation serial=1 samples=empty action=ignore-transient"},
         false},
        {"unstable",
         {extended, extended, extended, mirrored},
         1.4,
         {"evaluation serial=1 first=1:0,0:1920x1080:1,2:1920,0:1280x1024:0 second=1:0,0:1280x1024:1 "
          "stable=0 "
          "action=ignore-unstable"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = single;
        SetUp();
        samples.assign(c.samples.begin(), c.samples.end());
        post(SystemNotification::screenParametersChanged);
        executor->advance(c.settleSeconds - 0.01);
        EXPECT_TRUE(session->calls.empty());
        executor->advance(10);
        auto lines = log.messages("LIFECYCLE][DISPLAY");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(),
                  "notification serial=1 reason=display parameters changed baseline=1:0,0:1920x1080:1 "
                  "immediate=" +
                      c.samples.front().description() + " action=debounce");
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines);
        if (c.notified) {
            EXPECT_EQ(session->calls,
                      std::vector<std::string>{"layout display parameters changed old=1:0,0:1920x1080:1 "
                                               "new=1:0,0:1920x1080:1,2:1920,0:1280x1024:0"});
            EXPECT_EQ(virtualScreen->exits, std::vector<std::string>{"confirmed display topology change"});
            EXPECT_EQ(controller->stableDisplayFingerprint(), extended);
        } else {
            EXPECT_TRUE(session->calls.empty());
            EXPECT_EQ(controller->stableDisplayFingerprint(), single);
        }
        session->calls.clear();
        virtualScreen->exits.clear();
    }
}

TEST_F(SystemLifecycleControllerTest, BurstOfNotificationsIsEvaluatedOnceAfterTheLast) {
    current = extended;
    for (int i = 0; i < 3; ++i) {
        post(SystemNotification::screenParametersChanged);
        executor->advance(0.3);
    }
    // The last notification came at 0.6 s; the session hears 1.4 s after it.
    executor->advance(1.39 - 0.3);
    EXPECT_TRUE(session->calls.empty());
    executor->advance(0.01);
    EXPECT_EQ(session->calls.size(), 1u);
    executor->advance(10);
    EXPECT_EQ(session->calls.size(), 1u);
    const auto lines = log.messages("LIFECYCLE][DISPLAY");
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i].rfind("notification serial=" + std::to_string(i + 1), 0), 0u);
    EXPECT_EQ(lines[3].rfind("confirmed serial=3 ", 0), 0u);
}

TEST_F(SystemLifecycleControllerTest, PeriodicPermissionCheckLogsOnlyChangesButAlwaysWritesTheState) {
    executor->advance(5.0);
    EXPECT_TRUE(log.messages("PERMISSION").empty());
    store->set(&RuntimeSnapshot::permission, PermissionState::unknown);
    executor->advance(5.0);
    EXPECT_TRUE(log.messages("PERMISSION").empty());
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);

    report.accessibility = Status::required;
    executor->advance(5.0);
    EXPECT_EQ(log.messages("PERMISSION"),
              std::vector<std::string>{
                  "status reason=periodic screen=granted accessibility=required service=unknown "
                  "input_monitoring=unknown finder_automation=unknown system_audio=unknown "
                  "usb_hid=unknown"});
    EXPECT_EQ(store->snapshot().permission, PermissionState::required);
}

TEST_F(SystemLifecycleControllerTest, AfterStopNothingReachesTheController) {
    center->post(SystemNotification::willSleep);  // on its way to the main thread when stop runs
    current = extended;
    controller->stop();
    controller->stop();
    EXPECT_EQ(center->observerCount(), 0u);
    post(SystemNotification::sessionDidResignActive);
    post(SystemNotification::screenParametersChanged);
    executor->advance(30);
    EXPECT_TRUE(session->calls.empty());
    EXPECT_EQ(log.messages("LIFECYCLE"), std::vector<std::string>{"controller stop"});
    EXPECT_TRUE(log.messages("PERMISSION").empty());
}

TEST_F(SystemLifecycleControllerTest, StopCancelsARunningDisplayEvaluation) {
    current = extended;
    post(SystemNotification::screenParametersChanged);
    executor->advance(1.0);
    controller->stop();
    executor->advance(10);
    EXPECT_TRUE(session->calls.empty());
    EXPECT_EQ(controller->stableDisplayFingerprint(), single);
}

TEST_F(SystemLifecycleControllerTest, PartnersThatAreGoneAreSkipped) {
    session.reset();
    virtualScreen.reset();
    discovery.reset();
    post(SystemNotification::sessionDidResignActive);
    post(SystemNotification::didWake);
    executor->advance(10);
    EXPECT_EQ(store->snapshot().message, "System suspended: session resigned active / lock");
    EXPECT_TRUE(log.messages("DISCOVERY").empty());
    EXPECT_EQ(controller->resumeSerial(), 1u);
}

}  // namespace
}  // namespace kavro::test
