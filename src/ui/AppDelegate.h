// The desktop application's delegate: at launch it checks for another
// instance, writes the instance marker, installs the termination paths, the
// power-off and presentation-repair observers and the tray item, answers a
// second start by showing the window, and runs the start-up maintenance of
// the background jobs 1.5 s later on the start-up job queue (never on the main thread; only the first start
// may show the administrator's prompt there). It decides how the process ends: a quit the user chose
// (the quit marker of this boot) stops the composition root in order; any other request, a termination signal
// (SIGTERM, SIGINT, SIGHUP) or the machine powering off flushes the log and ends the process at once with
// status 0. Main thread, except the signal watcher and the power-off observer, which touch only the log and
// the markers before exiting.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Executor.h"
#include "base/Observable.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/PlatformServices.h"
#include "services/StartupJobQueue.h"
#include "services/StartupServiceManager.h"
#include "services/supervisor/UISupervisorController.h"

namespace kavro {

class AppEnvironment;
class AppModel;
class WindowCoordinator;

// The status-bar item, built by the tray part of the interface.
class TrayStatusItem {
  public:
    virtual ~TrayStatusItem() = default;
};

// The supervisor's request to present the window again.
inline constexpr const char* startupPresentationRepairNotification =
    startupPresentationRepairNotificationName;

struct AppDelegateDependencies {
    std::shared_ptr<WindowCoordinator> coordinator;
    // Its system and distributed notifications, and the processes and accounts the launch checks read.
    platform::PlatformServices platform;
    std::shared_ptr<StartupServiceManager> startupServices;
    // Where the start-up services' operations run; none: a queue of the delegate's own.
    std::shared_ptr<StartupJobQueue> startupJobs;
    // Builds the tray item; none until the tray exists.
    std::function<std::unique_ptr<TrayStatusItem>(const std::shared_ptr<AppModel>&,
                                                  const std::shared_ptr<AppEnvironment>&)>
        makeTray;
    // Asks the application to terminate (it asks applicationShouldTerminate in turn).
    std::function<void()> requestTermination;
    // Ends the process at once (tests replace it); default _exit(0).
    std::function<void()> exitImmediately;
    // Whether the process runs under the supervisor (tests replace it); default the process arguments.
    std::function<bool()> isSupervised;
    // System uptime for the presentation deadline; default the system clock.
    std::function<double()> uptime;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
  public:
    static std::shared_ptr<AppDelegate> create(AppDelegateDependencies dependencies);
    ~AppDelegate();

    void applicationDidFinishLaunching(const std::shared_ptr<AppModel>& model,
                                       const std::shared_ptr<AppEnvironment>& environment);
    void applicationDidBecomeActive();
    // A terminate request: true when it was accepted for an orderly end (the
    // quit marker of this boot exists); otherwise the process has ended.
    bool applicationShouldTerminate();
    void applicationWillTerminate();

    void attach(const std::shared_ptr<AppModel>& model, const std::shared_ptr<AppEnvironment>& environment,
                const std::string& source);
    void installTrayIfReady(const std::string& source);
    void installEmergencyTerminationHandlers();
    // Hands the maintenance to the start-up job queue; its outcome is applied on the main thread.
    void runStartupMaintenance();
    void handleStartupPresentationRepair(const platform::NotificationUserInfo& userInfo);
    // A second start asked for the window: it is shown as the tray's left click shows it.
    void handleActivationRequest(const platform::ActivationRequest& request);
    void handleWorkspaceWillPowerOff();
    void handleTerminationSignal(int signal);
    void acceptTermination(const std::string& reason);

    bool terminationAccepted() const { return terminationAccepted_.load(); }
    bool hasTray() const { return trayController_ != nullptr; }
    double startupPresentationDeadlineUptime() const { return startupPresentationDeadlineUptime_; }

  private:
    explicit AppDelegate(AppDelegateDependencies dependencies);
    bool isSupervised() const;
    double uptime() const;
    std::string applicationState() const;
    std::string activationText() const;

    AppDelegateDependencies dependencies_;
    Subscription startupPresentationRepairObserver_;
    Subscription activationService_;
    std::weak_ptr<AppModel> model_;
    std::weak_ptr<AppEnvironment> environment_;
    std::unique_ptr<TrayStatusItem> trayController_;
    Subscription workspacePowerOffObserver_;
    bool emergencyTerminationInstalled_ = false;
    std::shared_ptr<StartupJobQueue> startupJobs_;
    TimerHandle startupMaintenanceTimer_;
    double startupPresentationDeadlineUptime_ = 0;
    std::atomic<bool> terminationAccepted_{false};
    bool trayUnavailableLogged_ = false;
};

}  // namespace kavro
