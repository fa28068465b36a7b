#include "ui/AppDelegate.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/Clock.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "session/AppEnvironment.h"
#include "startup/ConsoleUser.h"
#include "startup/PrimaryUILock.h"
#include "startup/ProcessRole.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupMarkers.h"
#include "ui/AppModel.h"
#include "ui/WindowCoordinator.h"

namespace kavro {

namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr double startupPresentationWindowSeconds = 15.0;
constexpr double startupMaintenanceDelaySeconds = 1.5;

// The write end of the pipe through which the signal handler wakes the watcher.
std::atomic<int> signalPipeWrite{-1};

void forwardSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    const int fd = signalPipeWrite.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(AppDelegateDependencies dependencies) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(dependencies)));
}

AppDelegate::AppDelegate(AppDelegateDependencies dependencies)
    : dependencies_(std::move(dependencies)),
      startupJobs_(dependencies_.startupJobs ? dependencies_.startupJobs : StartupJobQueue::create()) {
    if (!dependencies_.exitImmediately) dependencies_.exitImmediately = [] { ::_exit(0); };
}

AppDelegate::~AppDelegate() {
    startupMaintenanceTimer_.cancel();
}

bool AppDelegate::isSupervised() const {
    return dependencies_.isSupervised ? dependencies_.isSupervised() : isSupervisedUILaunch();
}

double AppDelegate::uptime() const {
    return dependencies_.uptime ? dependencies_.uptime() : systemClock().uptime();
}

std::string AppDelegate::activationText() const {
    // 0: the main window is in the task bar; 1: only the tray item is (hidden to the background).
    return dependencies_.coordinator->isHiddenToBackground() ? "1" : "0";
}

std::string AppDelegate::applicationState() const {
    ApplicationPresence& application = dependencies_.coordinator->application();
    return "active=" + flagText(application.isActive()) +
           " windows=" + std::to_string(application.windowCount());
}

void AppDelegate::applicationDidFinishLaunching(const std::shared_ptr<AppModel>& model,
                                                const std::shared_ptr<AppEnvironment>& environment) {
    ApplicationPresence& application = dependencies_.coordinator->application();
    const bool supervised = isSupervised();
    logMessage("INFO", "STARTUP][UI_DIAG",
               "stage=UI:S00A app-delegate-did-finish-enter " + applicationState() +
                   " activation=" + activationText() + " supervised=" + flagText(supervised));
    if (supervised) {
        application.requestActivate();
        logMessage("INFO", "STARTUP][UI_DIAG", "stage=UI:S00B supervised-activation-requested=1");
    }
    attach(model, environment, "applicationDidFinishLaunching");
    installEmergencyTerminationHandlers();
    if (auto reason = checkSingleInstanceAtLaunch(*dependencies_.platform.processes)) {
        logMessage("WARN", "STARTUP][UI", "launch suppressed reason=" + *reason);
        flushLogQueue();
        if (dependencies_.requestTermination) {
            dependencies_.requestTermination();
        } else {
            applicationShouldTerminate();
        }
        return;
    }
    const int pid = ::getpid();
    writeGUIInstanceMarker(pid, supervised);

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    if (dependencies_.platform.systemNotifications) {
        workspacePowerOffObserver_ = dependencies_.platform.systemNotifications->addObserver(
            platform::SystemNotification::willPowerOff, [weak] {
                if (auto delegate = weak.lock()) delegate->handleWorkspaceWillPowerOff();
            });
    }
    // Both wait on the service manager: they run as start-up jobs, without the administrator's prompt.
    auto services = dependencies_.startupServices;
    if (StartupDebugGuard::consumeRequest(developmentRefreshRequestFile)) {
        startupJobs_->submit(
            "development-pause", AdministratorPrompt::never,
            [services] {
                services->pauseRegisteredJobsForDevelopment();
                return StartupServiceStatus{};
            },
            nullptr);
    } else if (StartupDebugGuard::consumeRequest(developmentResumeRequestFile)) {
        startupJobs_->submit(
            "development-resume", AdministratorPrompt::never,
            [services] {
                services->resumeRegisteredJobsAfterDevelopmentPause();
                return StartupServiceStatus{};
            },
            nullptr);
    }
    logMessage("INFO", "STARTUP][UI",
               "gui did finish launching pid=" + std::to_string(pid) + " supervised=" + flagText(supervised));
    if (dependencies_.platform.distributedNotifications) {
        auto executor = mainExecutorPtr();
        startupPresentationRepairObserver_ = dependencies_.platform.distributedNotifications->addObserver(
            startupPresentationRepairNotification,
            [weak, executor](const platform::NotificationUserInfo& info) {
                executor->post([weak, info] {
                    if (auto delegate = weak.lock()) delegate->handleStartupPresentationRepair(info);
                });
            });
    }
    if (dependencies_.platform.applicationActivation) {
        auto executor = mainExecutorPtr();
        activationService_ = dependencies_.platform.applicationActivation->serve(
            [weak, executor](const platform::ActivationRequest& request) {
                executor->post([weak, request] {
                    if (auto delegate = weak.lock()) delegate->handleActivationRequest(request);
                });
            });
    }
    logMessage("INFO", "STARTUP][UI_DIAG",
               "stage=UI:S01 process-ready pid=" + std::to_string(pid) +
                   " supervised=" + flagText(supervised) + " bundle=" + ownAppBundlePath());
    if (auto status = readLoginWindowServerStatus(consoleUserLookup(dependencies_.platform), std::nullopt)) {
        logMessage("INFO", "STARTUP][LOGINWINDOW_STATUS", "last_boot_status " + *status);
        logMessage("INFO", "STARTUP][UI_DIAG", "stage=UI:S02 previous-loginwindow-status value=" + *status);
    } else {
        logMessage("WARN", "STARTUP][LOGINWINDOW_STATUS", "last_boot_status unavailable");
        logMessage("WARN", "STARTUP][UI_DIAG", "stage=UI:S02 previous-loginwindow-status unavailable=1");
    }
    installTrayIfReady("property-ready");
    startupPresentationDeadlineUptime_ = uptime() + startupPresentationWindowSeconds;
    if (supervised)
        dependencies_.coordinator->scheduleStartupPresentationRetries("supervised-login-autostart");
    startupMaintenanceTimer_ = mainExecutor().postAfter(startupMaintenanceDelaySeconds, [weak] {
        if (auto delegate = weak.lock()) delegate->runStartupMaintenance();
    });
}

void AppDelegate::attach(const std::shared_ptr<AppModel>& model,
                         const std::shared_ptr<AppEnvironment>& environment, const std::string& source) {
    const bool modelWasNil = model_.expired();
    const bool environmentWasNil = environment_.expired();
    model_ = model;
    installTrayIfReady("property-ready");
    environment_ = environment;
    installTrayIfReady("property-ready");
    logMessage("INFO", "STARTUP][UI_DIAG",
               "stage=UI:S00B runtime-attached source=" + source + " model_was_nil=" + flagText(modelWasNil) +
                   " environment_was_nil=" + flagText(environmentWasNil) + " tray=" + flagText(hasTray()));
    installTrayIfReady(source);
}

void AppDelegate::installTrayIfReady(const std::string& source) {
    constexpr const char* tag = "STARTUP][TRAY_DIAG";
    if (trayController_) {
        logMessage("INFO", tag, "action=skip reason=already-installed source=" + source);
        return;
    }
    auto model = model_.lock();
    if (!model) {
        logMessage("WARN", tag, "action=wait reason=model-nil source=" + source + " " + applicationState());
        return;
    }
    auto environment = environment_.lock();
    if (!environment) {
        logMessage("WARN", tag,
                   "action=wait reason=environment-nil source=" + source + " " + applicationState());
        return;
    }
    if (!dependencies_.makeTray) {
        if (!std::exchange(trayUnavailableLogged_, true)) {
            logMessage("INFO", tag, "action=skip reason=tray-not-built source=" + source);
        }
        return;
    }
    logMessage("INFO", tag,
               "action=install-begin source=" + source + " " + applicationState() +
                   " activation=" + activationText());
    trayController_ = dependencies_.makeTray(model, environment);
    logMessage("INFO", tag, "action=install-complete source=" + source + " installed=1");
}

void AppDelegate::installEmergencyTerminationHandlers() {
    if (emergencyTerminationInstalled_) return;
    emergencyTerminationInstalled_ = true;
    // One watcher per process: the handler only writes the signal's number to
    // a pipe; the watcher logs, flushes and ends the process. It alone unblocks
    // the signals that the entry point blocked in every thread.
    static std::once_flag once;
    std::call_once(once, [exit = dependencies_.exitImmediately] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            logMessage("ERROR", "STARTUP][UI",
                       "termination signal pipe failed errno=" + std::to_string(errno));
            return;
        }
        signalPipeWrite.store(fds[1]);
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : handledSignals) ::sigaction(signal, &action, nullptr);
        std::thread([readEnd = fds[0], exit] {
            setCurrentThreadName("com.kavro.termination-signals");
            sigset_t set;
            sigemptyset(&set);
            for (int signal : handledSignals) sigaddset(&set, signal);
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            unsigned char byte = 0;
            while (true) {
                const ssize_t count = ::read(readEnd, &byte, 1);
                if (count == 1) break;
                if (count < 0 && errno == EINTR) continue;
                return;
            }
            logMessage(
                "WARN", "STARTUP][UI",
                "termination signal=" + std::to_string(byte) + " action=immediate-exit-no-main-runloop");
            flushLogQueue();
            exit();
        }).detach();
    });
}

void AppDelegate::handleTerminationSignal(int signal) {
    logMessage("WARN", "STARTUP][UI",
               "termination signal=" + std::to_string(signal) + " action=immediate-exit-no-main-runloop");
    flushLogQueue();
    dependencies_.exitImmediately();
}

void AppDelegate::handleWorkspaceWillPowerOff() {
    writeSystemTerminationMarker("NSWorkspace willPowerOff");
    logMessage("WARN", "STARTUP][UI",
               "system power off notification action=fast-exit supervisor_relaunch=blocked");
    flushLogQueue();
    dependencies_.exitImmediately();
}

void AppDelegate::handleStartupPresentationRepair(const platform::NotificationUserInfo& userInfo) {
    const auto found = userInfo.find("reason");
    const std::string reason = found != userInfo.end() ? found->second : "ui-supervisor";
    logMessage("WARN", "STARTUP][UI", "startup presentation repair request received reason=" + reason);
    if (dependencies_.coordinator->didCompleteInitialPresentation()) {
        logInfo("WINDOW][STARTUP",
                "presentation repair ignored already_presented=1 reason=supervisor-repair-" + reason);
        return;
    }
    dependencies_.coordinator->scheduleStartupPresentationRetries("supervisor-repair-" + reason);
}

void AppDelegate::handleActivationRequest(const platform::ActivationRequest& request) {
    logMessage("INFO", "STARTUP][UI",
               "activation request received sender_pid=" +
                   (request.senderPID > 0 ? std::to_string(request.senderPID) : std::string("-")) +
                   " startup_id=" + flagText(!request.data.startupID.empty()) + " activation_token=" +
                   flagText(!request.data.activationToken.empty()) + " action=show-main-window");
    dependencies_.coordinator->presentMainWindowOnRequest(request.data);
}

void AppDelegate::runStartupMaintenance() {
    auto services = dependencies_.startupServices;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Each launch retries the registrations, but only the first start may ask for an administrator:
    // there every ask is a modal prompt, and an unapproved one is the person's answer.
    startupJobs_->submit(
        "startup-maintenance", AdministratorPrompt::firstStart,
        [services] {
            logMessage("INFO", "STARTUP][UI_DIAG", "stage=UI:S03 service-maintenance begin");
            services->registerUSBServer();
            services->unregisterSessionServerAgent();
            const StartupServiceStatus status = services->applyDefaultStartupPolicy();
            logMessage("INFO", "STARTUP][UI_DIAG",
                       "stage=UI:S04 service-maintenance-result enabled=" + flagText(status.enabled) +
                           " requires_approval=" + flagText(status.requiresApproval) +
                           " daemon=" + serviceStatusLabel(status.daemon) +
                           " loginwindow=" + serviceStatusLabel(status.loginWindow) + " agent=" +
                           serviceStatusLabel(status.agent) + " usb=" + serviceStatusLabel(status.usbServer) +
                           " session=" + serviceStatusLabel(status.sessionServer));
            return status;
        },
        [weak](const StartupJobOutcome& outcome) {
            auto delegate = weak.lock();
            if (!delegate) return;
            if (auto model = delegate->model_.lock()) model->applyStartupStatus(outcome.status);
            if (auto environment = delegate->environment_.lock())
                environment->noteStartupMaintenance(outcome.administratorFailure);
        });
}

void AppDelegate::applicationDidBecomeActive() {
    logMessage("INFO", "STARTUP][UI_DIAG",
               "stage=UI:S06 did-become-active tray=" + flagText(hasTray()) + " model=" +
                   flagText(!model_.expired()) + " environment=" + flagText(!environment_.expired()) +
                   " windows=" + std::to_string(dependencies_.coordinator->application().windowCount()));
    if (isSupervised() && startupPresentationDeadlineUptime_ > 0 &&
        uptime() <= startupPresentationDeadlineUptime_) {
        dependencies_.coordinator->scheduleStartupPresentationRetries("aqua-session-became-active");
    }
}

bool AppDelegate::applicationShouldTerminate() {
    if (hasUserQuitMarkerForCurrentBoot(std::nullopt)) {
        acceptTermination("explicit user application quit");
        return true;
    }
    logMessage("WARN", "STARTUP][UI",
               "external/system termination request action=immediate-exit-no-kvm-wait");
    flushLogQueue();
    dependencies_.exitImmediately();
    return false;
}

void AppDelegate::acceptTermination(const std::string& reason) {
    terminationAccepted_.store(true);
    logMessage("INFO", "STARTUP][UI",
               "termination accepted reason=" + reason + " system_poweroff=0 action=terminate-now");
    flushLogQueue();
}

void AppDelegate::applicationWillTerminate() {
    startupPresentationRepairObserver_.cancel();
    workspacePowerOffObserver_.cancel();
    activationService_.cancel();
    const int pid = ::getpid();
    logMessage("INFO", "STARTUP][UI",
               "gui will terminate pid=" + std::to_string(pid) +
                   " user_requested=" + flagText(hasUserQuitMarkerForCurrentBoot(std::nullopt)));
    if (auto environment = environment_.lock()) environment->stop();
    removeGUIInstanceMarker(pid);
    flushLogQueue();
}

}  // namespace kavro
