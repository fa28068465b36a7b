#include "services/supervisor/UISupervisorController.h"

#include <cmath>

#include "base/FileSystem.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "startup/ProcessRole.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

constexpr const char* supervisorTag = "STARTUP][SUPERVISOR";

}  // namespace

double supervisorRetryDelaySeconds(int launchAttempts) {
    if (launchAttempts <= 1) return 1.0;
    if (launchAttempts == 2) return 3.0;
    if (launchAttempts == 3) return 10.0;
    return 30.0;
}

void UISupervisorController::exit() {
    launchTimeout_.cancel();
    RoleController::exit();
}

void UISupervisorController::start() {
    if (dependencies_.isPauseActive(configuration_)) {
        logMessage("WARN", "STARTUP][DEBUG",
                   "supervisor suppressed for current boot action=exit-success pid=" +
                       std::to_string(dependencies_.pid));
        exit();
        return;
    }
    if (!verifyRegisteredBundle()) return;
    if (dependencies_.hasSystemTerminationMarker(configuration_)) {
        logMessage("WARN", supervisorTag,
                   "system termination marker active action=exit-success-no-ui-relaunch");
        exit();
        return;
    }
    dependencies_.removeStaleGUIInstanceMarker(configuration_);
    logInfo(supervisorTag, "agent start pid=" + std::to_string(dependencies_.pid) + " user=" +
                               configuration_.username + " uid=" + std::to_string(configuration_.uid) +
                               " supervised_log=" + dependencies_.currentLogFilePath());
    tick("launch");
    if (exited_) return;
    startTicking(tickSeconds);
}

bool UISupervisorController::verifyRegisteredBundle() {
    const std::string current = standardizedPath(dependencies_.ownBundlePath());
    if (acceptsRunningBundle(configuration_, current, supervisorTag)) return true;
    logMessage("WARN", supervisorTag, staleRegisteredPathText(configuration_, current));
    exit();
    return false;
}

void UISupervisorController::handleTerminationSignal(int signal) {
    if (exited_) return;
    isTerminating_ = true;
    logInfo(supervisorTag, "agent exit signal=" + std::to_string(signal) + " relaunch_suppressed=1");
    exit();
}

void UISupervisorController::tick(const std::string& reason) {
    if (isTerminating_ || exited_) return;
    if (dependencies_.hasSystemTerminationMarker(configuration_)) {
        isTerminating_ = true;
        logMessage(
            "WARN", supervisorTag,
            "system termination marker observed reason=" + reason + " action=exit-success-no-ui-relaunch");
        exit();
        return;
    }
    if (dependencies_.isPauseActive(configuration_)) {
        logMessage("WARN", "STARTUP][DEBUG",
                   "supervisor observed development pause reason=" + reason + " action=exit-success");
        if (launchedApplication_) dependencies_.terminateApplication(*launchedApplication_);
        launchedApplication_.reset();
        launchInFlight_ = false;
        exit();
        return;
    }

    const std::optional<GUIInstanceRecord> instance = dependencies_.existingGUIInstance(configuration_);
    const bool running = instance.has_value();
    const bool manualOwner = running && !instance->supervised;
    const bool suppressed = dependencies_.hasUserQuitMarker(configuration_);
    const std::string state = "running=" + flagText(running) +
                              " pid=" + (running ? std::to_string(instance->pid) : std::string("-")) +
                              " manual_owner=" + flagText(manualOwner) +
                              " suppressed=" + flagText(suppressed);
    if (state != lastState_) {
        lastState_ = state;
        logInfo(supervisorTag, "state reason=" + reason + " " + state);
    }
    if (running && manualOwner) {
        launchedApplication_.reset();
        launchInFlight_ = false;
        launchTimeout_.cancel();
        observedSupervisedUIPID_.reset();
        supervisedUIFirstSeenAt_.reset();
    } else if (running && !suppressed) {
        nudgePresentation(instance->pid, reason);
    } else if (!running && !suppressed && now() >= nextLaunchDate_) {
        // The session's own launcher opens applications only into a graphical session.
        const bool graphical = dependencies_.launcher->hasGraphicalSession();
        if (graphical != lastGraphicalSession_) {
            lastGraphicalSession_ = graphical;
            logInfo(supervisorTag, std::string("graphical session ") +
                                       (graphical ? "available" : "unavailable") +
                                       " action=" + (graphical ? "launch" : "wait"));
        }
        if (graphical) {
            observedSupervisedUIPID_.reset();
            supervisedUIFirstSeenAt_.reset();
            launchUI("gui missing");
        }
    }
    if (now() - lastHeartbeat_ >= heartbeatSeconds) {
        lastHeartbeat_ = now();
        const double delay = nextLaunchDate_ - now();
        logInfo(supervisorTag, "heartbeat " + state + " attempts=" + std::to_string(launchAttempts_) +
                                   " next_delay_ms=" + (delay < 0.001 ? "0" : millisecondsText(delay)));
    }
}

void UISupervisorController::launchUI(const std::string& reason) {
    if (launchInFlight_) return;
    const std::string path = uiSupervisorBundlePath(configuration_.bundlePath, dependencies_.ownBundlePath);
    const std::string executable = executablePathForBundle(path);
    if (!pathExists(executable)) {
        logMessage("ERROR", supervisorTag, "application open failed reason=missing app bundle path=" + path);
        scheduleRetry();
        return;
    }
    launchInFlight_ = true;
    nextLaunchDate_ = now() + launchHoldSeconds;
    platform::ApplicationLaunchRequest request;
    request.executablePath = executable;
    request.arguments = {supervisedUIOption};
    request.environment = {{launchedBySupervisorVariable, "1"}};
    logInfo(supervisorTag,
            "application open requested reason=" + reason + " app=" + path + " creates_new=1 activates=1");
    const uint64_t launch = ++launchSerial_;
    std::weak_ptr<UISupervisorController> weak = weak_from_this();
    auto executor = dependencies_.executor;
    // A launch that never reports would hold every later one back.
    launchTimeout_ = executor->postAfter(launchTimeoutSeconds, [weak, launch, path] {
        if (auto controller = weak.lock())
            controller->launchCompleted(launch, std::nullopt, "no answer within 30 s", path);
    });
    dependencies_.launcher->open(
        request, [weak, executor, launch, path](std::optional<int32_t> pid, const std::string& error) {
            executor->post([weak, launch, pid, error, path] {
                if (auto controller = weak.lock()) controller->launchCompleted(launch, pid, error, path);
            });
        });
}

void UISupervisorController::launchCompleted(uint64_t launch, std::optional<int32_t> pid,
                                             const std::string& error, const std::string& path) {
    if (exited_ || !launchInFlight_ || launch != launchSerial_) return;
    launchInFlight_ = false;
    launchTimeout_.cancel();
    if (!pid) {
        logMessage("ERROR", supervisorTag,
                   "application open failed error=" +
                       (error.empty() ? std::string("no running application") : error) + " app=" + path);
        scheduleRetry();
        return;
    }
    launchedApplication_ = *pid;
    ++launchAttempts_;
    nextLaunchDate_ = now() + startedHoldSeconds;
    logInfo(supervisorTag, "UI started pid=" + std::to_string(*pid) +
                               " attempt=" + std::to_string(launchAttempts_) +
                               " bundle=" + bundleIdentifierForBundle(path) + " active=0");
}

void UISupervisorController::scheduleRetry() {
    if (isTerminating_ || dependencies_.hasSystemTerminationMarker(configuration_)) {
        logInfo(supervisorTag, "retry suppressed reason=termination-in-progress");
        return;
    }
    const double delay = supervisorRetryDelaySeconds(launchAttempts_);
    nextLaunchDate_ = now() + delay;
    logInfo(supervisorTag, "retry scheduled delay_ms=" + millisecondsText(delay) +
                               " attempt=" + std::to_string(launchAttempts_));
}

void UISupervisorController::nudgePresentation(int32_t pid, const std::string& reason) {
    if (observedSupervisedUIPID_ != pid) {
        observedSupervisedUIPID_ = pid;
        supervisedUIFirstSeenAt_ = now();
        lastPresentationRepairNudge_ = std::numeric_limits<double>::lowest();
        logInfo(supervisorTag, "supervised UI first observed pid=" + std::to_string(pid) +
                                   " action=verify-window-presentation");
    }
    const double age = now() - *supervisedUIFirstSeenAt_;
    if (age > presentationWindowSeconds) return;
    if (now() - lastPresentationRepairNudge_ < nudgeIntervalSeconds) return;
    lastPresentationRepairNudge_ = now();
    if (dependencies_.notifications) {
        dependencies_.notifications->post(startupPresentationRepairNotificationName,
                                          {{"reason", "pid-" + std::to_string(pid) + "-" + reason}});
    }
    logInfo(supervisorTag, "startup presentation verification nudge pid=" + std::to_string(pid) +
                               " age_ms=" + millisecondsText(age));
}

}  // namespace kavro
