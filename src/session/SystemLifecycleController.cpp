#include "session/SystemLifecycleController.h"

#include "platform/Displays.h"
#include "runtime/Logger.h"

namespace kavro {

using platform::SystemNotification;

std::shared_ptr<SystemLifecycleController> SystemLifecycleController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, std::weak_ptr<LifecycleSessionHandler> sessionController,
    std::weak_ptr<LifecycleDiscovery> discoveryController,
    std::weak_ptr<LifecycleVirtualScreen> virtualScreenController, SystemLifecycleDependencies dependencies) {
    return std::shared_ptr<SystemLifecycleController>(new SystemLifecycleController(
        std::move(runtimeStore), std::move(sessionController), std::move(discoveryController),
        std::move(virtualScreenController), std::move(dependencies)));
}

SystemLifecycleController::SystemLifecycleController(
    std::weak_ptr<RuntimeStore> runtimeStore, std::weak_ptr<LifecycleSessionHandler> sessionController,
    std::weak_ptr<LifecycleDiscovery> discoveryController,
    std::weak_ptr<LifecycleVirtualScreen> virtualScreenController, SystemLifecycleDependencies dependencies)
    : runtimeStore_(std::move(runtimeStore)),
      sessionController_(std::move(sessionController)),
      discoveryController_(std::move(discoveryController)),
      virtualScreenController_(std::move(virtualScreenController)),
      dependencies_(std::move(dependencies)) {
    if (!dependencies_.executor) dependencies_.executor = mainExecutorPtr();
    stableDisplayFingerprint_ = dependencies_.currentDisplayFingerprint();
}

void SystemLifecycleController::start() {
    if (started_) return;
    started_ = true;
    logInfo("LIFECYCLE", "controller start display_topology=" + stableDisplayFingerprint_.description());
    installObservers();
    refreshPermissionStatus("startup", true);
    startPermissionTimer();
}

void SystemLifecycleController::stop() {
    if (!started_) return;
    started_ = false;
    if (permissionTimer_) permissionTimer_->cancel();
    permissionTimer_.reset();
    if (displayChangeTask_) displayChangeTask_->cancel();
    displayChangeTask_.reset();
    observers_.clear();
    logInfo("LIFECYCLE", "controller stop");
}

TimerHandle SystemLifecycleController::after(double seconds,
                                             std::function<void(SystemLifecycleController&)> step) {
    std::weak_ptr<SystemLifecycleController> weak = weak_from_this();
    return dependencies_.executor->postAfter(seconds, [weak, step = std::move(step)] {
        if (auto controller = weak.lock()) step(*controller);
    });
}

void SystemLifecycleController::installObservers() {
    struct Registration {
        SystemNotification notification;
        std::function<void(SystemLifecycleController&)> handler;
    };
    const Registration registrations[] = {
        {SystemNotification::sessionDidResignActive,
         [](auto& c) { c.suspend("session resigned active / lock", true); }},
        {SystemNotification::sessionDidBecomeActive,
         [](auto& c) { c.resume("session became active / unlock"); }},
        {SystemNotification::willSleep, [](auto& c) { c.suspend("system will sleep", false); }},
        {SystemNotification::didWake, [](auto& c) { c.resume("system did wake"); }},
        {SystemNotification::screensDidSleep, [](auto& c) { c.handleDisplaySleep("screens did sleep"); }},
        {SystemNotification::screensDidWake, [](auto& c) { c.resume("screens did wake"); }},
        {SystemNotification::screenParametersChanged,
         [](auto& c) { c.scheduleDisplayChangeEvaluation("display parameters changed"); }},
    };
    std::weak_ptr<SystemLifecycleController> weak = weak_from_this();
    for (const auto& registration : registrations) {
        observers_.push_back(dependencies_.notificationCenter->addObserver(
            registration.notification,
            [weak, executor = dependencies_.executor, handler = registration.handler] {
                executor->post([weak, handler] {
                    // A notification already on its way when stop ran finds the controller stopped.
                    auto controller = weak.lock();
                    if (controller && controller->started_) handler(*controller);
                });
            }));
    }
}

void SystemLifecycleController::refreshPermissionStatus(const std::string& reason, bool force) {
    const PermissionReport report = dependencies_.currentPermissionReport();
    if (auto store = runtimeStore_.lock()) store->set(&RuntimeSnapshot::permission, report.permissionState());
    const std::string summary = report.summary();
    if (!force && summary == lastPermissionSummary_) return;
    lastPermissionSummary_ = summary;
    logInfo("PERMISSION", "status reason=" + reason + " " + summary);
}

void SystemLifecycleController::startPermissionTimer() {
    if (permissionTimer_) permissionTimer_->cancel();
    std::weak_ptr<SystemLifecycleController> weak = weak_from_this();
    permissionTimer_ = dependencies_.executor->postRepeating(permissionIntervalSeconds, [weak] {
        if (auto controller = weak.lock()) controller->refreshPermissionStatus("periodic", false);
    });
}

void SystemLifecycleController::forceVirtualScreenExit(const std::string& reason) {
    if (auto virtualScreen = virtualScreenController_.lock()) virtualScreen->forceExit(reason);
}

void SystemLifecycleController::suspend(const std::string& reason, bool notifyPeer) {
    if (suspended_) {
        logInfo("LIFECYCLE", "suspend ignored duplicate reason=" + reason);
        return;
    }
    suspended_ = true;
    logMessage("WARN", "LIFECYCLE",
               "suspend reason=" + reason + " notify_peer=" + std::string(notifyPeer ? "1" : "0"));
    forceVirtualScreenExit(reason);
    if (auto session = sessionController_.lock()) session->handleSystemWillSuspend(reason, notifyPeer);
    if (auto store = runtimeStore_.lock())
        store->apply(RuntimeUpdate::message("System suspended: " + reason));
}

void SystemLifecycleController::handleDisplaySleep(const std::string& reason) {
    logMessage("WARN", "LIFECYCLE", "display sleep reason=" + reason);
    forceVirtualScreenExit(reason);
    if (auto session = sessionController_.lock()) session->handleSystemDisplayUnavailable(reason);
}

void SystemLifecycleController::restartDiscovery(const std::string& reason) {
    auto discovery = discoveryController_.lock();
    if (!discovery) return;
    logInfo("DISCOVERY", "restart requested reason=" + reason);
    discovery->restart();
}

void SystemLifecycleController::resume(const std::string& reason) {
    const uint64_t serial = ++resumeSerial_;
    suspended_ = false;
    logInfo("LIFECYCLE", "resume reason=" + reason + " serial=" + std::to_string(serial));
    refreshPermissionStatus(reason, true);
    restartDiscovery(reason);
    if (auto session = sessionController_.lock()) session->handleSystemResume(reason);
    after(baselineCheckSeconds, [serial](SystemLifecycleController& controller) {
        if (controller.resumeSerial_ != serial) return;
        // A layout that changed during sleep becomes the baseline without reaching the session.
        auto current = controller.dependencies_.currentDisplayFingerprint();
        if (current.isEmpty()) return;
        controller.stableDisplayFingerprint_ = std::move(current);
        logInfo("LIFECYCLE][DISPLAY",
                "resume baseline topology=" + controller.stableDisplayFingerprint_.description());
    });
    after(delayedResumeCheckSeconds, [serial](SystemLifecycleController& controller) {
        if (controller.resumeSerial_ != serial) return;
        controller.refreshPermissionStatus("delayed resume check", true);
        controller.restartDiscovery("delayed resume network refresh");
    });
}

void SystemLifecycleController::scheduleDisplayChangeEvaluation(const std::string& reason) {
    const uint64_t serial = ++displayChangeSerial_;
    logInfo("LIFECYCLE][DISPLAY",
            "notification serial=" + std::to_string(serial) + " reason=" + reason +
                " baseline=" + stableDisplayFingerprint_.description() +
                " immediate=" + dependencies_.currentDisplayFingerprint().description() + " action=debounce");
    if (displayChangeTask_) displayChangeTask_->cancel();
    displayChangeTask_ =
        after(displayDebounceSeconds, [serial, reason](SystemLifecycleController& controller) {
            controller.evaluateDisplayChange(serial, reason);
        });
}

void SystemLifecycleController::evaluateDisplayChange(uint64_t serial, const std::string& reason) {
    if (displayChangeSerial_ != serial) return;
    if (!dependencies_.currentDisplayFingerprint().isEmpty()) {
        takeFirstDisplaySample(serial, reason);
        return;
    }
    logMessage("WARN", "LIFECYCLE][DISPLAY",
               "evaluation serial=" + std::to_string(serial) + " sample=empty action=retry");
    displayChangeTask_ = after(displaySampleSeconds, [serial, reason](SystemLifecycleController& controller) {
        if (controller.displayChangeSerial_ == serial) controller.takeFirstDisplaySample(serial, reason);
    });
}

void SystemLifecycleController::takeFirstDisplaySample(uint64_t serial, const std::string& reason) {
    const MacDisplayFingerprint first = dependencies_.currentDisplayFingerprint();
    if (first.isEmpty()) {
        logMessage("WARN", "LIFECYCLE][DISPLAY",
                   "evaluation serial=" + std::to_string(serial) + " samples=empty action=ignore-transient");
        displayChangeTask_.reset();
        return;
    }
    if (first == stableDisplayFingerprint_) {
        logInfo("LIFECYCLE][DISPLAY", "evaluation serial=" + std::to_string(serial) + " topology=" +
                                          first.description() + " changed=0 action=ignore-notification");
        displayChangeTask_.reset();
        return;
    }
    displayChangeTask_ =
        after(displaySampleSeconds, [serial, reason, first](SystemLifecycleController& controller) {
            if (controller.displayChangeSerial_ == serial)
                controller.confirmDisplayChange(serial, reason, first);
        });
}

void SystemLifecycleController::confirmDisplayChange(uint64_t serial, const std::string& reason,
                                                     const MacDisplayFingerprint& first) {
    displayChangeTask_.reset();
    const MacDisplayFingerprint second = dependencies_.currentDisplayFingerprint();
    if (second.isEmpty() || second != first) {
        logMessage("WARN", "LIFECYCLE][DISPLAY",
                   "evaluation serial=" + std::to_string(serial) + " first=" + first.description() +
                       " second=" + second.description() + " stable=0 action=ignore-unstable");
        return;
    }
    const MacDisplayFingerprint old = stableDisplayFingerprint_;
    stableDisplayFingerprint_ = second;
    logMessage("WARN", "LIFECYCLE][DISPLAY",
               "confirmed serial=" + std::to_string(serial) + " old=" + old.description() +
                   " new=" + second.description() + " action=notify-session");
    forceVirtualScreenExit("confirmed display topology change");
    if (auto session = sessionController_.lock()) {
        session->handleDisplayConfigurationChanged(reason, old.description(), second.description());
    }
}

}  // namespace kavro
