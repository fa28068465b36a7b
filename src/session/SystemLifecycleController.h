// Turns the machine's own lifecycle into session decisions in the desktop
// application: the user session going inactive (lock) or active again, sleep
// and wake, the displays sleeping, and display layout changes, which it
// confirms by a debounce before the session hears of them. It also keeps the
// snapshot's permission state fresh. It decides nothing about the session: it
// calls the session's handlers, restarts discovery and forces the virtual
// screen out. Built by the composition root in the desktop mode only; main
// thread only; system notifications reach it as main-thread tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "base/Observable.h"
#include "model/DisplayFingerprint.h"
#include "platform/SystemNotifications.h"
#include "runtime/RuntimeStore.h"
#include "session/PermissionReport.h"

namespace kavro {

// What the lifecycle asks of the session controller.
class LifecycleSessionHandler {
  public:
    virtual ~LifecycleSessionHandler() = default;
    virtual void handleSystemWillSuspend(const std::string& reason, bool notifyPeer) = 0;
    virtual void handleSystemDisplayUnavailable(const std::string& reason) = 0;
    virtual void handleSystemResume(const std::string& reason) = 0;
    virtual void handleDisplayConfigurationChanged(const std::string& reason, const std::string& oldTopology,
                                                   const std::string& newTopology) = 0;
};

// What it asks of discovery: a fresh start on the current network (a start when it is stopped),
// which leaves a session on a link interface that is still there alone.
class LifecycleDiscovery {
  public:
    virtual ~LifecycleDiscovery() = default;
    virtual void restart() = 0;
};

// What it asks of the virtual screen.
class LifecycleVirtualScreen {
  public:
    virtual ~LifecycleVirtualScreen() = default;
    virtual void forceExit(const std::string& reason) = 0;
};

struct SystemLifecycleDependencies {
    // Required: a fresh permission report.
    std::function<PermissionReport()> currentPermissionReport;
    // None: the main executor.
    std::shared_ptr<Executor> executor;
    // Required: the platform's.
    std::shared_ptr<platform::SystemNotificationCenter> notificationCenter;
    // Required: a fresh fingerprint of the displays.
    std::function<MacDisplayFingerprint()> currentDisplayFingerprint;
};

class SystemLifecycleController : public std::enable_shared_from_this<SystemLifecycleController> {
  public:
    static constexpr double permissionIntervalSeconds = 5.0;
    static constexpr double baselineCheckSeconds = 0.7;
    static constexpr double delayedResumeCheckSeconds = 1.2;
    static constexpr double displayDebounceSeconds = 0.8;
    static constexpr double displaySampleSeconds = 0.6;

    // The stable fingerprint is the current one at construction.
    static std::shared_ptr<SystemLifecycleController> create(
        std::weak_ptr<RuntimeStore> runtimeStore, std::weak_ptr<LifecycleSessionHandler> sessionController,
        std::weak_ptr<LifecycleDiscovery> discoveryController,
        std::weak_ptr<LifecycleVirtualScreen> virtualScreenController,
        SystemLifecycleDependencies dependencies);
    SystemLifecycleController(const SystemLifecycleController&) = delete;
    SystemLifecycleController& operator=(const SystemLifecycleController&) = delete;

    // Each acts once until the other has run.
    void start();
    void stop();

    bool isStarted() const { return started_; }
    bool isSuspended() const { return suspended_; }
    uint64_t resumeSerial() const { return resumeSerial_; }
    uint64_t displayChangeSerial() const { return displayChangeSerial_; }
    const MacDisplayFingerprint& stableDisplayFingerprint() const { return stableDisplayFingerprint_; }
    size_t observerCount() const { return observers_.size(); }

  private:
    SystemLifecycleController(std::weak_ptr<RuntimeStore> runtimeStore,
                              std::weak_ptr<LifecycleSessionHandler> sessionController,
                              std::weak_ptr<LifecycleDiscovery> discoveryController,
                              std::weak_ptr<LifecycleVirtualScreen> virtualScreenController,
                              SystemLifecycleDependencies dependencies);

    void installObservers();
    void refreshPermissionStatus(const std::string& reason, bool force);
    void startPermissionTimer();
    void suspend(const std::string& reason, bool notifyPeer);
    void resume(const std::string& reason);
    void handleDisplaySleep(const std::string& reason);
    void scheduleDisplayChangeEvaluation(const std::string& reason);
    // The debounce after a layout notification, one stage per wait.
    void evaluateDisplayChange(uint64_t serial, const std::string& reason);
    void takeFirstDisplaySample(uint64_t serial, const std::string& reason);
    void confirmDisplayChange(uint64_t serial, const std::string& reason, const MacDisplayFingerprint& first);
    void restartDiscovery(const std::string& reason);
    void forceVirtualScreenExit(const std::string& reason);
    // Runs `step` after `seconds` on the executor while this controller exists.
    TimerHandle after(double seconds, std::function<void(SystemLifecycleController&)> step);

    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::weak_ptr<LifecycleSessionHandler> sessionController_;
    std::weak_ptr<LifecycleDiscovery> discoveryController_;
    std::weak_ptr<LifecycleVirtualScreen> virtualScreenController_;
    SystemLifecycleDependencies dependencies_;
    std::vector<Subscription> observers_;
    std::optional<TimerHandle> permissionTimer_;
    bool started_ = false;
    bool suspended_ = false;
    std::string lastPermissionSummary_;
    uint64_t resumeSerial_ = 0;
    uint64_t displayChangeSerial_ = 0;
    std::optional<TimerHandle> displayChangeTask_;
    MacDisplayFingerprint stableDisplayFingerprint_;
};

}  // namespace kavro
