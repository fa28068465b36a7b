// Keeps the desktop application's published permission report current and
// recovers when a granted permission is taken away: a 2 s monitor, the
// installer's first-run requests, automatic request runs after a revocation
// (a newer run supersedes an older one through a generation counter), the
// user's request buttons, and four re-checks after every request. Where the
// desktop says when a grant changed (its dialog answered), the monitor
// refreshes at once as well. Every step writes a numbered "stage=PERM:Snn" line. Owned by the composition
// root in the desktop mode only; main thread only; its timed steps hold it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "base/Observable.h"
#include "platform/PermissionProbes.h"
#include "platform/ServiceManager.h"
#include "runtime/RuntimeStore.h"
#include "session/PermissionReport.h"

namespace kavro {

// What the permission runs ask of the system.
class PermissionServices {
  public:
    virtual ~PermissionServices() = default;
    virtual PermissionReport currentReport() = 0;
    virtual bool preflightScreenCapture() = 0;
    virtual void requestScreenCapture() = 0;
    virtual bool isAccessibilityTrusted() = 0;
    // Asks with the system's prompt; an automatic request never ends a running screen share.
    virtual void requestAccessibility(platform::InputControlRequest request) = 0;
    virtual bool isPrivilegedServiceInstalled() = 0;
    virtual void openPrivacySettings(const std::string& anchor) = 0;
    virtual void openSystemSettings(const std::vector<std::string>& urls) = 0;
    // `changed` is called (on any thread) when a grant may have changed by itself: the desktop's
    // dialog was answered, its share ended. None where grants change only when asked.
    [[nodiscard]] virtual Subscription observeGrants(std::function<void()> changed) {
        (void)changed;
        return {};
    }
};

// What became of the last request for the root USB link service, which on
// this system waits on an administrator's prompt: the card's service line says so.
struct PrivilegedServiceRequest {
    // The request runs (the prompt may be open).
    bool asking = false;
    // Why the last request left the service missing; none after a success, or before any request.
    std::optional<platform::ServiceOperationResult> failure;

    bool operator==(const PrivilegedServiceRequest&) const = default;
};

// Why a registration ended; none when nothing kept it from being made.
using ServiceRegistrationDone = std::function<void(const std::optional<platform::ServiceOperationResult>&)>;

// What they ask of the desktop application's other parts.
struct PermissionDesktopHandlers {
    // The window coordinator: present the main window while its first presentation is pending.
    std::function<void(const std::string& reason)> requestInitialPresentation;
    // The start-up jobs: register the root USB link service off this thread, as the person's own request
    // (it may ask for an administrator); `done` runs on the main thread.
    std::function<void(ServiceRegistrationDone done)> registerUSBServer;
    // Where the state of the service request is published for the card.
    std::function<void(const PrivilegedServiceRequest&)> publishServiceRequest;
    // The USB link client: start it with this launch-at-login wish.
    std::function<void(bool launchAtLogin)> startUSBServerBridge;
};

class PermissionOnboarding : public std::enable_shared_from_this<PermissionOnboarding> {
  public:
    static constexpr double monitorIntervalSeconds = 2.0;
    static constexpr double firstRequestDelaySeconds = 0.35;
    static constexpr double accessibilityRequestDelaySeconds = 0.9;
    static constexpr double finalCheckDelaySeconds = 1.2;
    static constexpr double recheckDelaysSeconds[] = {0.5, 1.5, 3.0, 6.0};
    // The refresh made as soon as the desktop tells of a changed grant, between the monitor's ticks.
    static constexpr const char* grantChangedReason = "desktop grant changed";

    // `published` is the composition root's observable report; it must outlive this object.
    // No executor: the main executor.
    static std::shared_ptr<PermissionOnboarding> create(Observable<PermissionReport>& published,
                                                        std::weak_ptr<RuntimeStore> runtimeStore,
                                                        std::shared_ptr<PermissionServices> services,
                                                        PermissionDesktopHandlers handlers,
                                                        std::shared_ptr<Executor> executor = nullptr);
    PermissionOnboarding(const PermissionOnboarding&) = delete;
    PermissionOnboarding& operator=(const PermissionOnboarding&) = delete;

    void refreshPermissionReport(const std::string& reason);
    void startPermissionMonitor();
    void stopPermissionMonitor();
    // At most once per process.
    void startInstallerPermissionOnboarding();
    void requestScreenRecordingPermission();
    void requestAccessibilityPermission();
    void requestServiceRepair();
    // The outcome of a registration of the service that the person did not start (the launch's).
    void noteServiceRegistration(const std::optional<platform::ServiceOperationResult>& failure);

    int64_t automaticPermissionRequestGeneration() const { return automaticPermissionRequestGeneration_; }
    bool installerPermissionOnboardingStarted() const { return installerPermissionOnboardingStarted_; }
    bool isMonitorRunning() const { return permissionStatusTimer_.has_value(); }

  private:
    struct AutomaticRun {
        int64_t generation = 0;
        bool requestScreen = false;
        std::string reason;
        bool requestAccessibility = false;
        bool finalCheck = false;
    };

    PermissionOnboarding(Observable<PermissionReport>& published, std::weak_ptr<RuntimeStore> runtimeStore,
                         std::shared_ptr<PermissionServices> services, PermissionDesktopHandlers handlers,
                         std::shared_ptr<Executor> executor);

    // Starts a run (its first step is a wait) with the next generation.
    void startAutomaticRun(bool requestScreen, const std::string& reason, bool requestAccessibility,
                           bool finalCheck);
    void runAutomaticPermissionRequests(const AutomaticRun& run);
    void requestScreenStep(const AutomaticRun& run);
    void requestAccessibilityStep(const AutomaticRun& run);
    void finishAutomaticRun(const AutomaticRun& run);
    void runFinalCheck(const AutomaticRun& run);
    void schedulePermissionRechecks(const std::string& reason);
    void finishServiceRepair(const std::optional<platform::ServiceOperationResult>& failure);
    void publishServiceRequest(bool asking, const std::optional<platform::ServiceOperationResult>& failure);
    // The request steps of a run and of the buttons; true when granted afterwards.
    bool requestScreenRecording();
    bool requestAccessibility(platform::InputControlRequest request);
    bool requestThroughSystem(const std::string& permission, const std::function<bool()>& isGranted,
                              const std::function<void()>& request);
    // Refresh, the pane when still missing, and the re-checks after a request button.
    void finishUserRequest(bool granted, const std::string& refreshReason, const std::string& anchor,
                           const std::string& recheckReason);
    bool isCurrent(const AutomaticRun& run) const {
        return automaticPermissionRequestGeneration_ == run.generation;
    }
    void after(double seconds, std::function<void(PermissionOnboarding&)> step);

    Observable<PermissionReport>& published_;
    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<PermissionServices> services_;
    PermissionDesktopHandlers handlers_;
    std::shared_ptr<Executor> executor_;
    std::optional<TimerHandle> permissionStatusTimer_;
    Subscription grantSubscription_;
    int64_t automaticPermissionRequestGeneration_ = 0;
    bool installerPermissionOnboardingStarted_ = false;
};

}  // namespace kavro
