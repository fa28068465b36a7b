#include <gtest/gtest.h>

#include "base/Text.h"
#include "session/PermissionOnboarding.h"
#include "session/SessionFakes.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"

namespace kavro::test {
namespace {

using Status = PermissionReport::Status;

PermissionReport reportWith(Status screen, Status accessibility) {
    PermissionReport report;
    report.screenRecording = screen;
    report.accessibility = accessibility;
    report.privilegedService = Status::granted;
    report.systemAudio = screen == Status::granted ? Status::granted : Status::required;
    return report;
}

class PermissionOnboardingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        services->report = reportWith(Status::granted, Status::granted);
        published.set(services->report);
        PermissionDesktopHandlers handlers;
        handlers.requestInitialPresentation = [this](const std::string& reason) {
            desktop.push_back("present " + reason);
        };
        handlers.registerUSBServer = [this](ServiceRegistrationDone done) {
            desktop.push_back("register usb server");
            if (holdRegistration) {
                heldRegistration = std::move(done);
            } else {
                done(std::nullopt);
            }
        };
        handlers.publishServiceRequest = [this](const PrivilegedServiceRequest& request) {
            serviceRequests.push_back(request);
        };
        handlers.startUSBServerBridge = [this](bool launchAtLogin) {
            desktop.push_back(std::string("start usb bridge launch_at_login=") + (launchAtLogin ? "1" : "0"));
        };
        onboarding = PermissionOnboarding::create(published, store, services, handlers, executor);
        startUptime = executor->clock().uptime();
    }

    // Every "stage=PERM" line written until `seconds` of virtual time have passed
    // since the test began, with the time it appeared at.
    // A fresh object for the next case of a table.
    void restart() {
        SetUp();
        services->calls.clear();
        desktop.clear();
        log.clear();
    }

    static constexpr double stepSeconds = 0.05;
    std::vector<std::string> stagesUntil(double seconds) {
        std::vector<std::string> timeline;
        size_t seen = log.messages("PERMISSION][DIAG").size();
        auto collect = [&] {
            const auto lines = log.messages("PERMISSION][DIAG");
            for (size_t i = seen; i < lines.size(); ++i) {
                timeline.push_back(formatFixed(executor->clock().uptime() - startUptime - 1e-6, 2) + " " +
                                   lines[i]);
            }
            seen = lines.size();
        };
        // Whole steps from the start, so that sums of steps never fall just short of a due time.
        for (int step = 1; step * stepSeconds <= seconds + 1e-9; ++step) {
            const double target = startUptime + step * stepSeconds + 1e-6;
            if (target > executor->clock().uptime()) executor->advance(target - executor->clock().uptime());
            collect();
        }
        return timeline;
    }

    LogCapture log{true};
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<FakePermissionServices> services = std::make_shared<FakePermissionServices>();
    Observable<PermissionReport> published;
    std::vector<std::string> desktop;
    // The registration's outcome comes when the test says.
    bool holdRegistration = false;
    ServiceRegistrationDone heldRegistration;
    std::vector<PrivilegedServiceRequest> serviceRequests;
    std::shared_ptr<PermissionOnboarding> onboarding;
    double startUptime = 0;
};

const std::string granted =
    "screen=granted accessibility=granted service=granted input_monitoring=unknown finder_automation=unknown "
    "system_audio=granted usb_hid=unknown";
const std::string screenMissing =
    "screen=required accessibility=granted service=granted input_monitoring=unknown "
    "finder_automation=unknown "
    "system_audio=required usb_hid=unknown";

TEST_F(PermissionOnboardingTest, RevokedScreenRecordingRunsTheRecoveryStages) {
    onboarding->startPermissionMonitor();
    EXPECT_EQ(log.messages("PERMISSION][DIAG"),
              std::vector<std::string>{"stage=PERM:S00 monitor-start " + granted});
    executor->advance(1.0);
    services->report = reportWith(Status::required, Status::granted);

    // Found by the periodic refresh at 2.0 s; requested 0.35 s later; the pane opens after the final
    // check 1.2 s after that, and the four re-checks follow the requests.
    EXPECT_EQ(
        stagesUntil(9.0),
        (std::vector<std::string>{
            "2.00 stage=PERM:S02 state-change reason=periodic " + screenMissing,
            "2.35 stage=PERM:S03 screen-request begin reason=permission-revoked",
            "2.35 stage=PERM:S04 screen-request returned_granted=0 reason=permission-revoked",
            "2.35 stage=PERM:S07 requests-issued reason=permission-revoked current=" + screenMissing,
            "8.35 stage=PERM:S08 final-recheck reason=automatic permission request permission-revoked " +
                screenMissing,
        }));
    EXPECT_EQ(log.messages("PERMISSION", "WARN"),
              (std::vector<std::string>{
                  "permission revoked screen=1 accessibility=0 action=auto-recovery",
                  "Screen Recording still missing after revocation request action=open-settings",
              }));
    EXPECT_EQ(services->calls, (std::vector<std::string>{"request screen", "open Privacy_ScreenCapture"}));
    EXPECT_EQ(desktop, std::vector<std::string>{"present permission-revoked"});
    EXPECT_EQ(onboarding->automaticPermissionRequestGeneration(), 1);
    EXPECT_EQ(store->snapshot().permission, PermissionState::required);
}

TEST_F(PermissionOnboardingTest, RequestThatHelpsOpensNoPane) {
    services->grantOnRequest = true;
    services->report = reportWith(Status::granted, Status::required);
    published.set(reportWith(Status::granted, Status::granted));
    onboarding->refreshPermissionReport("user pressed recheck");
    executor->advance(10);
    EXPECT_EQ(services->calls, std::vector<std::string>{"request accessibility automatic"});
    EXPECT_TRUE(
        log.contains("stage=PERM:S06 accessibility-request returned_granted=1 reason=permission-revoked"));
    EXPECT_EQ(log.count("Accessibility still missing"), 0u);
    EXPECT_EQ(published.get().accessibility, Status::granted);
}

TEST_F(PermissionOnboardingTest, ChangesToUnknownOrUnavailableAreNoRevocation) {
    for (Status status : {Status::unknown, Status::unavailable}) {
        services->report = reportWith(status, Status::granted);
        onboarding->refreshPermissionReport("periodic");
        published.set(reportWith(Status::granted, Status::granted));
    }
    executor->advance(10);
    EXPECT_EQ(log.count("stage=PERM:S02 state-change reason=periodic"), 2u);
    EXPECT_EQ(log.count("permission revoked"), 0u);
    EXPECT_EQ(onboarding->automaticPermissionRequestGeneration(), 0);
    EXPECT_TRUE(services->calls.empty());
}

TEST_F(PermissionOnboardingTest, ARevocationSupersedesAWaitingOnboardingRun) {
    services->report = reportWith(Status::granted, Status::required);
    published.set(services->report);
    onboarding->startInstallerPermissionOnboarding();
    // The onboarding run would ask for Accessibility at 1.25 s; Screen Recording is taken away first.
    executor->advance(0.6);
    services->report = reportWith(Status::required, Status::required);
    published.set(reportWith(Status::granted, Status::required));
    onboarding->refreshPermissionReport("user pressed recheck");
    executor->advance(20);

    EXPECT_EQ(onboarding->automaticPermissionRequestGeneration(), 2);
    EXPECT_EQ(log.count("stage=PERM:S05"), 0u);
    EXPECT_EQ(log.count("stage=PERM:S07 requests-issued reason=installer-first-run"), 0u);
    EXPECT_EQ(log.count("stage=PERM:S07 requests-issued reason=permission-revoked"), 1u);
    // Only the newer run makes the final check; it opens one pane.
    EXPECT_EQ(services->calls, (std::vector<std::string>{"request screen", "open Privacy_ScreenCapture"}));
}

TEST_F(PermissionOnboardingTest, OnboardingRequestsOnlyWhatIsMissing) {
    struct Case {
        const char* name;
        Status screen;
        Status accessibility;
        std::vector<std::string> stages;  // after S01
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"both granted", Status::granted, Status::granted, {}, {}},
        {"accessibility missing",
         Status::granted,
         Status::required,
         {"1.25 stage=PERM:S05 accessibility-request begin reason=installer-first-run",
          "1.25 stage=PERM:S06 accessibility-request returned_granted=0 reason=installer-first-run",
          "1.25 stage=PERM:S07 requests-issued reason=installer-first-run"},
         {"request accessibility automatic"}},
        {"both missing",
         Status::required,
         Status::required,
         {"0.35 stage=PERM:S03 screen-request begin reason=installer-first-run",
          "0.35 stage=PERM:S04 screen-request returned_granted=0 reason=installer-first-run",
          "1.25 stage=PERM:S05 accessibility-request begin reason=installer-first-run",
          "1.25 stage=PERM:S06 accessibility-request returned_granted=0 reason=installer-first-run",
          "1.25 stage=PERM:S07 requests-issued reason=installer-first-run"},
         {"request screen", "request accessibility automatic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        services->report = reportWith(c.screen, c.accessibility);
        published.set(services->report);
        onboarding->startInstallerPermissionOnboarding();
        onboarding->startInstallerPermissionOnboarding();
        auto stages = stagesUntil(1.3);
        // The S07 line ends in the current summary, which this table leaves out.
        for (auto& line : stages) line = line.substr(0, line.find(" current="));
        EXPECT_EQ(stages, c.stages);
        executor->advance(20);
        EXPECT_EQ(log.count("stage=PERM:S01 installer-first-run begin"), 1u);
        EXPECT_EQ(log.count("installer onboarding action=automatic-system-requests"), 1u);
        EXPECT_EQ(desktop, std::vector<std::string>{"present installer-permission-onboarding"});
        // No final check: the missing permissions open no pane.
        EXPECT_EQ(services->calls, c.calls);
        EXPECT_EQ(onboarding->automaticPermissionRequestGeneration(), c.calls.empty() ? 0 : 1);
    }
}

TEST_F(PermissionOnboardingTest, UserRequestsAreFollowedByFourRechecks) {
    struct Case {
        const char* name;
        std::function<void(PermissionOnboarding&)> press;
        std::string pressedLine;
        std::string firstReason;
        std::string recheckReason;
        std::vector<std::string> calls;
        std::vector<std::string> desktop;
    };
    const Case cases[] = {
        {"screen recording",
         [](auto& o) { o.requestScreenRecordingPermission(); },
         "user pressed Screen Recording request button",
         "screen request returned granted=0",
         "screen recording request",
         {"request screen", "open Privacy_ScreenCapture"},
         {}},
        {"accessibility",
         [](auto& o) { o.requestAccessibilityPermission(); },
         "user pressed Accessibility request button",
         "accessibility request returned granted=0",
         "accessibility request",
         {"request accessibility by user", "open Privacy_Accessibility"},
         {}},
        {"privileged service",
         [](auto& o) { o.requestServiceRepair(); },
         "user pressed privileged service check button",
         "service repair requested",
         "privileged service request",
         {},
         {"register usb server", "start usb bridge launch_at_login=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        services->report = reportWith(Status::required, Status::required);
        services->report.privilegedService = Status::required;
        published.set(services->report);
        services->alternateUSBHID = true;
        c.press(*onboarding);
        EXPECT_EQ(log.count(c.pressedLine), 1u);
        EXPECT_EQ(services->calls, c.calls);
        EXPECT_EQ(desktop, c.desktop);
        auto stages = stagesUntil(6.5);
        for (auto& line : stages) line = line.substr(0, line.find(" screen="));
        EXPECT_EQ(stages, (std::vector<std::string>{
                              "0.50 stage=PERM:S02 state-change reason=" + c.recheckReason + " delayed=0.5s",
                              "1.50 stage=PERM:S02 state-change reason=" + c.recheckReason + " delayed=1.5s",
                              "3.00 stage=PERM:S02 state-change reason=" + c.recheckReason + " delayed=3.0s",
                              "6.00 stage=PERM:S02 state-change reason=" + c.recheckReason + " delayed=6.0s",
                              "6.00 stage=PERM:S08 final-recheck reason=" + c.recheckReason,
                          }));
        EXPECT_EQ(log.count("stage=PERM:S02 state-change reason=" + c.firstReason + " "), 1u);
        EXPECT_EQ(onboarding->automaticPermissionRequestGeneration(), 0);
    }
}

// The service button hands the registration on and returns: the administrator's prompt may stay open
// for minutes. The card hears that it asks, then what kept the service missing; a success clears it.
TEST_F(PermissionOnboardingTest, TheServiceButtonWaitsOnNothingAndTheCardHearsTheOutcome) {
    using platform::AdministratorFailure;
    holdRegistration = true;
    services->report.privilegedService = Status::required;
    published.set(services->report);
    onboarding->requestServiceRepair();
    EXPECT_EQ(desktop, std::vector<std::string>{"register usb server"});
    ASSERT_EQ(serviceRequests.size(), 1u);
    EXPECT_TRUE(serviceRequests.back().asking);
    EXPECT_EQ(log.count("reason=service repair requested"), 0u);
    ASSERT_TRUE(heldRegistration);

    const platform::ServiceOperationResult dismissed{false, "administrator authorization dismissed",
                                                     AdministratorFailure::dismissed};
    std::exchange(heldRegistration, nullptr)(dismissed);
    EXPECT_EQ(desktop,
              (std::vector<std::string>{"register usb server", "start usb bridge launch_at_login=0"}));
    EXPECT_EQ(serviceRequests.back(), (PrivilegedServiceRequest{false, dismissed}));
    EXPECT_TRUE(services->calls.empty()) << "no settings page lists the service";
    EXPECT_EQ(log.count("privileged service still missing administrator=dismissed"), 1u);

    // Asked again, and this time installed: nothing is left to say.
    onboarding->requestServiceRepair();
    services->report.privilegedService = Status::granted;
    std::exchange(heldRegistration, nullptr)(std::nullopt);
    EXPECT_EQ(serviceRequests.back(), PrivilegedServiceRequest{});
    EXPECT_EQ(published.get().privilegedService, Status::granted);
    // A failure of a step after the service's own registration says nothing about the service.
    onboarding->noteServiceRegistration(dismissed);
    EXPECT_EQ(serviceRequests.back(), PrivilegedServiceRequest{});
}

TEST_F(PermissionOnboardingTest, GrantedUserRequestsOpenNothing) {
    onboarding->requestScreenRecordingPermission();
    onboarding->requestAccessibilityPermission();
    onboarding->requestServiceRepair();
    EXPECT_TRUE(services->calls.empty());
    EXPECT_EQ(log.count("request Screen Recording by user/system lifecycle path"), 0u);
}

TEST_F(PermissionOnboardingTest, MonitorPublishesEveryTwoSecondsUntilStopped) {
    int publications = 0;
    auto subscription = published.subscribe([&](const PermissionReport&) { ++publications; });
    store->set(&RuntimeSnapshot::permission, PermissionState::unknown);
    onboarding->startPermissionMonitor();
    EXPECT_EQ(publications, 1);
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);
    executor->advance(6.0);
    EXPECT_EQ(publications, 4);
    onboarding->stopPermissionMonitor();
    executor->advance(6.0);
    EXPECT_EQ(publications, 4);
    // Unchanged reports log nothing but the start.
    EXPECT_EQ(log.messages("PERMISSION][DIAG"),
              std::vector<std::string>{"stage=PERM:S00 monitor-start " + granted});
}

// Where the desktop tells when a grant changed (its dialog answered, its share ended), the card
// follows at once rather than at the next tick of the monitor; the ticks go on as before.
TEST_F(PermissionOnboardingTest, AGrantTheDesktopTellsOfIsPublishedBeforeTheNextTick) {
    // Never granted yet: no revocation, no request runs and re-checks of their own.
    services->report = reportWith(Status::required, Status::required);
    published.set(services->report);
    onboarding->startPermissionMonitor();
    executor->advance(0.5);
    services->report = reportWith(Status::granted, Status::granted);
    services->grantsChanged.emit();
    executor->advance(0);
    EXPECT_EQ(published.get().screenRecording, Status::granted);
    EXPECT_EQ(published.get().accessibility, Status::granted);
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);
    EXPECT_EQ(
        log.messages("PERMISSION").back(),
        std::string("UI report changed reason=") + PermissionOnboarding::grantChangedReason + " " + granted);
    // Once stopped, nothing more is heard of it.
    onboarding->stopPermissionMonitor();
    services->report = reportWith(Status::required, Status::required);
    services->grantsChanged.emit();
    executor->advance(1);
    EXPECT_EQ(published.get().screenRecording, Status::granted);
}

TEST_F(PermissionOnboardingTest, PendingStepsEndSilentlyOnceTheOwnerIsGone) {
    services->report = reportWith(Status::required, Status::granted);
    onboarding->refreshPermissionReport("periodic");
    onboarding->requestAccessibilityPermission();
    log.clear();
    onboarding.reset();
    executor->advance(20);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(services->calls.size(), 0u);
}

}  // namespace
}  // namespace kavro::test
