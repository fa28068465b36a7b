#include "session/PermissionOnboarding.h"

#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

using Status = PermissionReport::Status;

constexpr const char* stageTag = "PERMISSION][DIAG";
constexpr const char* tag = "PERMISSION";

}  // namespace

std::shared_ptr<PermissionOnboarding> PermissionOnboarding::create(
    Observable<PermissionReport>& published, std::weak_ptr<RuntimeStore> runtimeStore,
    std::shared_ptr<PermissionServices> services, PermissionDesktopHandlers handlers,
    std::shared_ptr<Executor> executor) {
    return std::shared_ptr<PermissionOnboarding>(new PermissionOnboarding(
        published, std::move(runtimeStore), std::move(services), std::move(handlers), std::move(executor)));
}

PermissionOnboarding::PermissionOnboarding(Observable<PermissionReport>& published,
                                           std::weak_ptr<RuntimeStore> runtimeStore,
                                           std::shared_ptr<PermissionServices> services,
                                           PermissionDesktopHandlers handlers,
                                           std::shared_ptr<Executor> executor)
    : published_(published),
      runtimeStore_(std::move(runtimeStore)),
      services_(std::move(services)),
      handlers_(std::move(handlers)),
      executor_(executor ? std::move(executor) : mainExecutorPtr()) {}

void PermissionOnboarding::after(double seconds, std::function<void(PermissionOnboarding&)> step) {
    std::weak_ptr<PermissionOnboarding> weak = weak_from_this();
    executor_->postAfter(seconds, [weak, step = std::move(step)] {
        if (auto onboarding = weak.lock()) step(*onboarding);
    });
}

void PermissionOnboarding::refreshPermissionReport(const std::string& reason) {
    const PermissionReport old = published_.get();
    const PermissionReport current = services_->currentReport();
    if (current != old) {
        logInfo(tag, "UI report changed reason=" + reason + " " + current.summary());
        logInfo(stageTag, "stage=PERM:S02 state-change reason=" + reason + " " + current.summary());
    }
    // Published on every refresh, so observers hear each one.
    published_.set(current);
    if (auto store = runtimeStore_.lock())
        store->set(&RuntimeSnapshot::permission, current.permissionState());

    // Only a step from granted to required is a revocation; unknown or unavailable is not.
    const bool screenRevoked =
        old.screenRecording == Status::granted && current.screenRecording == Status::required;
    const bool accessibilityRevoked =
        old.accessibility == Status::granted && current.accessibility == Status::required;
    if (!screenRevoked && !accessibilityRevoked) return;
    logMessage("WARN", tag,
               std::string("permission revoked screen=") + flagText(screenRevoked) +
                   " accessibility=" + flagText(accessibilityRevoked) + " action=auto-recovery");
    if (handlers_.requestInitialPresentation) handlers_.requestInitialPresentation("permission-revoked");
    startAutomaticRun(screenRevoked, "permission-revoked", accessibilityRevoked, true);
}

void PermissionOnboarding::startPermissionMonitor() {
    stopPermissionMonitor();
    refreshPermissionReport("UI permission monitor startup");
    logInfo(stageTag, "stage=PERM:S00 monitor-start " + published_.get().summary());
    std::weak_ptr<PermissionOnboarding> weak = weak_from_this();
    permissionStatusTimer_ = executor_->postRepeating(monitorIntervalSeconds, [weak] {
        if (auto onboarding = weak.lock()) onboarding->refreshPermissionReport("periodic");
    });
    // The card changes as the person answers the desktop's dialog, not at the next tick.
    grantSubscription_ = services_->observeGrants([weak, executor = executor_] {
        executor->post([weak] {
            if (auto onboarding = weak.lock()) onboarding->refreshPermissionReport(grantChangedReason);
        });
    });
}

void PermissionOnboarding::stopPermissionMonitor() {
    if (permissionStatusTimer_) permissionStatusTimer_->cancel();
    permissionStatusTimer_.reset();
    grantSubscription_.cancel();
}

void PermissionOnboarding::startInstallerPermissionOnboarding() {
    if (installerPermissionOnboardingStarted_) return;
    installerPermissionOnboardingStarted_ = true;
    logInfo(tag, "installer onboarding action=automatic-system-requests");
    logInfo(stageTag, "stage=PERM:S01 installer-first-run begin " + published_.get().summary());
    if (handlers_.requestInitialPresentation)
        handlers_.requestInitialPresentation("installer-permission-onboarding");
    refreshPermissionReport("installer onboarding before automatic request");
    const PermissionReport& report = published_.get();
    if (report.screenRecording == Status::granted && report.accessibility == Status::granted) return;
    startAutomaticRun(report.screenRecording != Status::granted, "installer-first-run",
                      report.accessibility != Status::granted, false);
}

void PermissionOnboarding::startAutomaticRun(bool requestScreen, const std::string& reason,
                                             bool requestAccessibility, bool finalCheck) {
    const int64_t generation = ++automaticPermissionRequestGeneration_;
    runAutomaticPermissionRequests({generation, requestScreen, reason, requestAccessibility, finalCheck});
}

void PermissionOnboarding::runAutomaticPermissionRequests(const AutomaticRun& run) {
    after(firstRequestDelaySeconds, [run](PermissionOnboarding& onboarding) {
        if (onboarding.isCurrent(run)) onboarding.requestScreenStep(run);
    });
}

bool PermissionOnboarding::requestScreenRecording() {
    return requestThroughSystem(
        "Screen Recording", [this] { return services_->preflightScreenCapture(); },
        [this] { services_->requestScreenCapture(); });
}

bool PermissionOnboarding::requestAccessibility(platform::InputControlRequest request) {
    return requestThroughSystem(
        "Accessibility", [this] { return services_->isAccessibilityTrusted(); },
        [this, request] { services_->requestAccessibility(request); });
}

bool PermissionOnboarding::requestThroughSystem(const std::string& permission,
                                                const std::function<bool()>& isGranted,
                                                const std::function<void()>& request) {
    if (isGranted()) return true;
    logInfo(tag, "request " + permission + " by user/system lifecycle path");
    request();
    return isGranted();
}

void PermissionOnboarding::requestScreenStep(const AutomaticRun& run) {
    if (run.requestScreen && published_.get().screenRecording != Status::granted) {
        logInfo(tag, "automatic Screen Recording request reason=" + run.reason);
        logInfo(stageTag, "stage=PERM:S03 screen-request begin reason=" + run.reason);
        const bool granted = requestScreenRecording();
        logInfo(stageTag, std::string("stage=PERM:S04 screen-request returned_granted=") + flagText(granted) +
                              " reason=" + run.reason);
        refreshPermissionReport("automatic screen request reason=" + run.reason);
    }
    if (run.requestAccessibility && published_.get().accessibility != Status::granted) {
        after(accessibilityRequestDelaySeconds, [run](PermissionOnboarding& onboarding) {
            if (onboarding.isCurrent(run)) onboarding.requestAccessibilityStep(run);
        });
        return;
    }
    finishAutomaticRun(run);
}

void PermissionOnboarding::requestAccessibilityStep(const AutomaticRun& run) {
    logInfo(tag, "automatic Accessibility request reason=" + run.reason);
    logInfo(stageTag, "stage=PERM:S05 accessibility-request begin reason=" + run.reason);
    const bool granted = requestAccessibility(platform::InputControlRequest::automatic);
    logInfo(stageTag, std::string("stage=PERM:S06 accessibility-request returned_granted=") +
                          flagText(granted) + " reason=" + run.reason);
    refreshPermissionReport("automatic accessibility request reason=" + run.reason);
    finishAutomaticRun(run);
}

void PermissionOnboarding::finishAutomaticRun(const AutomaticRun& run) {
    logInfo(stageTag,
            "stage=PERM:S07 requests-issued reason=" + run.reason + " current=" + published_.get().summary());
    schedulePermissionRechecks("automatic permission request " + run.reason);
    if (!run.finalCheck) return;
    after(finalCheckDelaySeconds, [run](PermissionOnboarding& onboarding) {
        if (onboarding.isCurrent(run)) onboarding.runFinalCheck(run);
    });
}

void PermissionOnboarding::runFinalCheck(const AutomaticRun& run) {
    refreshPermissionReport("automatic recovery final check " + run.reason);
    const PermissionReport& report = published_.get();
    // At most one pane, Screen Recording first.
    if (run.requestScreen && report.screenRecording != Status::granted) {
        logMessage("WARN", tag,
                   "Screen Recording still missing after revocation request action=open-settings");
        services_->openPrivacySettings("Privacy_ScreenCapture");
    } else if (run.requestAccessibility && report.accessibility != Status::granted) {
        logMessage("WARN", tag, "Accessibility still missing after revocation request action=open-settings");
        services_->openPrivacySettings("Privacy_Accessibility");
    }
}

void PermissionOnboarding::schedulePermissionRechecks(const std::string& reason) {
    for (double delay : recheckDelaysSeconds) {
        const bool last = delay == recheckDelaysSeconds[std::size(recheckDelaysSeconds) - 1];
        after(delay, [reason, delay, last](PermissionOnboarding& onboarding) {
            onboarding.refreshPermissionReport(reason + " delayed=" + formatFixed(delay, 1) + "s");
            if (last) {
                logInfo(stageTag, "stage=PERM:S08 final-recheck reason=" + reason + " " +
                                      onboarding.published_.get().summary());
            }
        });
    }
}

void PermissionOnboarding::requestScreenRecordingPermission() {
    logInfo(tag, "user pressed Screen Recording request button");
    finishUserRequest(requestScreenRecording(), "screen request returned granted=", "Privacy_ScreenCapture",
                      "screen recording request");
}

void PermissionOnboarding::requestAccessibilityPermission() {
    logInfo(tag, "user pressed Accessibility request button");
    finishUserRequest(requestAccessibility(platform::InputControlRequest::byUser),
                      "accessibility request returned granted=", "Privacy_Accessibility",
                      "accessibility request");
}

void PermissionOnboarding::finishUserRequest(bool granted, const std::string& refreshReason,
                                             const std::string& anchor, const std::string& recheckReason) {
    refreshPermissionReport(refreshReason + flagText(granted));
    if (!granted) services_->openPrivacySettings(anchor);
    schedulePermissionRechecks(recheckReason);
}

void PermissionOnboarding::requestServiceRepair() {
    logInfo(tag, "user pressed privileged service check button");
    publishServiceRequest(true, std::nullopt);
    // The registration may wait minutes on the administrator's prompt: never on this thread.
    std::weak_ptr<PermissionOnboarding> weak = weak_from_this();
    ServiceRegistrationDone done = [weak](const std::optional<platform::ServiceOperationResult>& failure) {
        if (auto onboarding = weak.lock()) onboarding->finishServiceRepair(failure);
    };
    if (handlers_.registerUSBServer) {
        handlers_.registerUSBServer(std::move(done));
    } else {
        done(std::nullopt);
    }
}

void PermissionOnboarding::finishServiceRepair(
    const std::optional<platform::ServiceOperationResult>& failure) {
    if (handlers_.startUSBServerBridge) handlers_.startUSBServerBridge(false);
    refreshPermissionReport("service repair requested");
    // No desktop settings page lists the service: what kept it from being installed is said in the card.
    noteServiceRegistration(failure);
    schedulePermissionRechecks("privileged service request");
}

void PermissionOnboarding::noteServiceRegistration(
    const std::optional<platform::ServiceOperationResult>& failure) {
    const bool installed = services_->isPrivilegedServiceInstalled();
    if (!installed && failure) {
        logMessage("WARN", tag,
                   "privileged service still missing administrator=" +
                       std::string(platform::administratorFailureText(failure->administrator)) +
                       " error=" + failure->error);
    }
    publishServiceRequest(false, installed ? std::nullopt : failure);
}

void PermissionOnboarding::publishServiceRequest(
    bool asking, const std::optional<platform::ServiceOperationResult>& failure) {
    if (handlers_.publishServiceRequest) handlers_.publishServiceRequest({asking, failure});
}

}  // namespace kavro
