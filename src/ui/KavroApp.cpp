#include "ui/KavroApp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/Executor.h"
#include "base/Text.h"
#include "platform/DesktopEntry.h"
#include "platform/linux/qt/QtDisplayLoss.h"
#include "platform/linux/qt/QtWindowGlobalPointer.h"
#include "runtime/Logger.h"
#include "services/startup/AdministratorPromptGate.h"
#include "services/startup/SystemStartupServiceManager.h"
#include "session/VideoQualityPersistence.h"
#include "startup/LoginWindowHandoff.h"
#include "startup/ProcessRole.h"
#include "startup/ServicePorts.h"
#include "ui/ApplicationIcon.h"
#include "ui/DesktopDisplay.h"
#include "ui/DragDropOverlayView.h"
#include "ui/KavroCommands.h"
#include "ui/MainWindowView.h"
#include "ui/PermissionRequestPanel.h"
#include "ui/QtApplicationPresence.h"
#include "ui/QtMainExecutor.h"
#include "ui/QtMainWindow.h"
#include "ui/QtTrayStatusItem.h"
#include "ui/StatePanelView.h"
#include "ui/TransferProgressView.h"
#include "usb_service/client/KAVROUSBServerBridge.h"

namespace kavro {

namespace {

constexpr double helperWaitSeconds = 12.0;
constexpr double helperPollSeconds = 0.1;

std::string pidText(std::optional<int32_t> pid) {
    return pid ? std::to_string(*pid) : "-";
}

// A modal warning dialog with the buttons in the given order; the answer is the chosen button's index.
int showAlertDialog(const AlertRequest& request) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(request.message));
    box.setInformativeText(QString::fromStdString(request.informativeText));
    std::vector<QPushButton*> buttons;
    for (size_t i = 0; i < request.buttons.size(); ++i) {
        buttons.push_back(box.addButton(QString::fromStdString(request.buttons[i]),
                                        i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    if (!buttons.empty()) box.setDefaultButton(buttons.front());
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    }
    return static_cast<int>(buttons.size());
}

// With no session bus given, libdbus launches one for the X display the first time Qt asks
// for it (the accessibility bridge asks at start, the tray and menus after): a dbus-daemon
// that outlives the application. No bus given means none: an address that fails at once.
// libdbus's own default, the per-user socket under XDG_RUNTIME_DIR, counts as given.
void keepSessionBusFromAutolaunching() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &status) == 0 &&
        S_ISSOCK(status.st_mode)) {
        return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

// The window prefers the dark colour scheme: menus, dialogs and the title text follow it.
void applyDarkColourScheme() {
    QApplication::setStyle("Fusion");
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(36, 36, 38));
    palette.setColor(QPalette::WindowText, QColor(236, 236, 236));
    palette.setColor(QPalette::Base, QColor(28, 28, 30));
    palette.setColor(QPalette::AlternateBase, QColor(44, 44, 46));
    palette.setColor(QPalette::Text, QColor(236, 236, 236));
    palette.setColor(QPalette::Button, QColor(48, 48, 50));
    palette.setColor(QPalette::ButtonText, QColor(236, 236, 236));
    palette.setColor(QPalette::ToolTipBase, QColor(48, 48, 50));
    palette.setColor(QPalette::ToolTipText, QColor(236, 236, 236));
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    // Fusion etches disabled text with this colour one pixel down and right: the default white
    // copy made a greyed-out menu entry look as bright as an enabled one.
    palette.setColor(QPalette::Disabled, QPalette::Light, QColor(36, 36, 38));
    QApplication::setPalette(palette);
}

}  // namespace

KavroApp::KavroApp(KavroAppServices services) : services_(std::move(services)) {
    if (!services_.mainExecutor) services_.mainExecutor = mainExecutorPtr();
    if (!services_.exitImmediately) services_.exitImmediately = [] { ::_exit(0); };
    if (!services_.writeUIHandoffRequest) services_.writeUIHandoffRequest = [] { writeUIHandoffRequest(); };
    if (!services_.loginWindowHelperPID)
        services_.loginWindowHelperPID = [platform = services_.platform] {
            return isLoginWindowHelperRunning(platform);
        };
    if (!services_.occupiedServicePorts)
        services_.occupiedServicePorts = [] { return occupiedServicePorts(); };
    if (!services_.portOwnerDiagnostic) {
        services_.portOwnerDiagnostic = [](const std::string& reason) { portOwnerDiagnostic(reason); };
    }
    logMessage("INFO", "STARTUP][UI_DIAG", "stage=UI:S00 runtime-created source=KavroApp.init");
    applyDarkColourScheme();
    // Every window of the application (the main window, alerts) carries it; a window manager need not
    // find the class name among installed icons.
    QApplication::setWindowIcon(applicationIcon());

    presence_ = std::make_shared<QtApplicationPresence>();
    auto terminationAccepted = std::make_shared<std::weak_ptr<AppDelegate>>();
    coordinator_ = WindowCoordinator::create(presence_, services_.mainExecutor, [terminationAccepted] {
        auto delegate = terminationAccepted->lock();
        return delegate && delegate->terminationAccepted();
    });
    DesktopQueries desktop;
    if (auto probes = services_.platform.permissionProbes)
        desktop.dialogOpen = [probes] { return probes->isAskingPerson(); };
    desktop.statusAreaPresent = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    coordinator_->setDesktopQueries(std::move(desktop));

    if (!services_.startupJobs) services_.startupJobs = StartupJobQueue::create(services_.mainExecutor);
    AppModelDependencies modelDependencies;
    modelDependencies.startupServices = services_.startupServices;
    modelDependencies.startupJobs = services_.startupJobs;
    if (auto notifications = services_.platform.userNotifications) {
        modelDependencies.notify = [notifications](const std::string& title, const std::string& body) {
            postUserNotification("kavro.startup.", title, body, notifications);
        };
    }
    modelDependencies.userDefaults = services_.userDefaults;
    modelDependencies.showAlert = services_.showAlert;
    modelDependencies.requestTermination = [this] {
        services_.mainExecutor->post(whileAlive([this] { terminate(); }));
    };
    model_ = std::make_shared<AppModel>(std::move(modelDependencies));

    AppEnvironmentDependencies environment = std::move(services_.environment);
    std::weak_ptr<WindowCoordinator> weakCoordinator = coordinator_;
    environment.requestInitialPresentation = [weakCoordinator](const std::string& reason) {
        if (auto coordinator = weakCoordinator.lock()) coordinator->requestInitialPresentation(reason);
    };
    environment.requestAutoMinimize = [weakCoordinator](const std::string& reason) {
        if (auto coordinator = weakCoordinator.lock()) coordinator->requestAutoMinimize(reason);
    };
    if (!environment.registerUSBServer) {
        // The card's service button: the person's request, so it may ask for an administrator.
        environment.registerUSBServer = [services = services_.startupServices,
                                         jobs = services_.startupJobs](ServiceRegistrationDone done) {
            jobs->submit(
                "usb-server-registration", AdministratorPrompt::personAsked,
                [services] {
                    services->registerUSBServer();
                    return StartupServiceStatus{};
                },
                [done = std::move(done)](const StartupJobOutcome& outcome) {
                    done(outcome.administratorFailure);
                });
        };
    }
    environment_ = AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt, services_.platform,
                                          std::move(environment));

    AppDelegateDependencies delegate;
    delegate.coordinator = coordinator_;
    delegate.platform = services_.platform;
    delegate.startupServices = services_.startupServices;
    delegate.startupJobs = services_.startupJobs;
    delegate.requestTermination = [this] { terminate(); };
    delegate.makeTray = [this](const std::shared_ptr<AppModel>& model,
                               const std::shared_ptr<AppEnvironment>& environment) {
        auto tray = std::make_unique<QtTrayStatusItem>(model, environment, coordinator_, services_.platform);
        tray_ = tray.get();
        if (window_) tray->attachMenuBar(window_->menuBar());
        return tray;
    };
    delegate.exitImmediately = services_.exitImmediately;
    delegate_ = AppDelegate::create(std::move(delegate));
    *terminationAccepted = delegate_;

    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) delegate_->applicationDidBecomeActive();
    });
}

KavroApp::~KavroApp() {
    delete window_.data();
}

KavroMainWindow* KavroApp::window() const {
    return window_.data();
}

MainWindowView* KavroApp::view() const {
    return view_.data();
}

QtTrayStatusItem* KavroApp::tray() const {
    return tray_.data();
}

void KavroApp::launch() {
    services_.mainExecutor->post(
        whileAlive([this] { delegate_->applicationDidFinishLaunching(model_, environment_); }));
    services_.mainExecutor->post(whileAlive([this] {
        if (!terminating_) createWindowScene();
    }));
}

void KavroApp::createWindowScene() {
    auto* window = new KavroMainWindow();
    window_ = window;
    commands_ = new KavroCommands(window->menuBar(), model_, environment_, coordinator_);
    MainWindowView::Handlers handlers;
    handlers.updated = [this] { configureWindowSoon(); };
    handlers.appeared = [this] { handleMainWindowAppear(); };
    auto* view = new MainWindowView(model_, environment_, services_.platform.globalPointer,
                                    std::move(handlers), window);
    view_ = view;
    window->setCentralWidget(view);
    view->setStatePanel(new StatePanelView(model_, environment_, services_.platform.desktopPointerReachable));
    view->setDragDropOverlay(new DragDropOverlayView(environment_->dragDropSessionController()));
    installTransferPanel(view, window);
    view->setPermissionPanel(new PermissionRequestPanel(model_, environment_));
    if (tray_) tray_->attachMenuBar(window->menuBar());

    std::weak_ptr<WindowCoordinator> weakCoordinator = coordinator_;
    auto adapter = presence_->adapterFor(window);
    KavroMainWindow::Delegate windowDelegate;
    windowDelegate.shouldClose = [weakCoordinator, adapter] {
        auto coordinator = weakCoordinator.lock();
        return !coordinator || coordinator->windowShouldClose(adapter);
    };
    windowDelegate.fullScreenChanged = [weakCoordinator](bool fullScreen) {
        auto coordinator = weakCoordinator.lock();
        if (!coordinator) return;
        if (fullScreen) {
            coordinator->windowDidEnterFullScreen();
        } else {
            coordinator->windowDidExitFullScreen();
        }
    };
    windowDelegate.screenChanged = [weakCoordinator, adapter] {
        if (auto coordinator = weakCoordinator.lock()) coordinator->windowDidChangeScreen(adapter);
    };
    windowDelegate.backingPropertiesChanged = [weakCoordinator, adapter] {
        if (auto coordinator = weakCoordinator.lock()) coordinator->windowDidChangeBackingProperties(adapter);
    };
    window->setDelegate(std::move(windowDelegate));

    // The window accessor's first pass, before the scene shows the window.
    coordinator_->configureMainWindow(adapter, model_, environment_->runtimeStore()->snapshot());
    if (!window->isVisible()) window->show();
}

void KavroApp::installTransferPanel(MainWindowView* view, KavroMainWindow* window) {
    std::weak_ptr<AppEnvironment> weakEnvironment = environment_;
    view->setTransferPanel(new TransferProgressView(environment_->runtimeStore(), model_, [weakEnvironment] {
        if (auto environment = weakEnvironment.lock()) environment->commands().cancelFileTransfer();
    }));
    const auto& transfer = environment_->fileTransferSessionController();
    if (!transfer) return;
    // The menu's same-name switch: "rename" renames whatever the offer says,
    // "overwrite" lets the offer decide.
    std::weak_ptr<AppModel> weakModel = model_;
    transfer->setLocalConflictPolicy([weakModel] {
        const auto model = weakModel.lock();
        return !model || model->overwriteSameName.get() ? FileConflictPolicy::overwrite
                                                        : FileConflictPolicy::rename;
    });
    QPointer<KavroMainWindow> guarded = window;
    transfer->setMainWindowKeyQuery([guarded] { return guarded && guarded->isActiveWindow(); });
}

void KavroApp::configureWindowSoon() {
    if (configureScheduled_) return;
    configureScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            configureScheduled_ = false;
            if (!window_) return;
            coordinator_->configureMainWindow(presence_->adapterFor(window_), model_,
                                              environment_->runtimeStore()->snapshot());
        },
        Qt::QueuedConnection);
}

void KavroApp::handleMainWindowAppear() {
    const bool supervised = isSupervisedUILaunch();
    logMessage("INFO", "STARTUP][UI_DIAG",
               "stage=UI:S05 scene-on-appear supervised=" + flagText(supervised) + " active=" +
                   flagText(presence_->isActive()) + " windows=" + std::to_string(presence_->windowCount()));
    delegate_->attach(model_, environment_, "main-window-onAppear");
    const auto arguments = processArguments();
    if (std::find(arguments.begin(), arguments.end(), permissionOnboardingOption) != arguments.end()) {
        logMessage("INFO", "PERMISSION",
                   "installer onboarding launch detected action=show-window-and-request-system-permissions");
        environment_->commands().startInstallerPermissionOnboarding();
    }
    if (supervised) {
        coordinator_->scheduleStartupPresentationRetries("supervised-login-autostart");
    } else {
        coordinator_->requestInitialPresentation("manual-launch");
    }
    if (startupSequenceStarted_) return;
    startupSequenceStarted_ = true;
    // Every later assignment of the setting goes to the composition root; the current one goes with the
    // start.
    std::weak_ptr<AppEnvironment> weakEnvironment = environment_;
    launchAtLoginForwarding_ = model_->launchAtLogin.subscribe([weakEnvironment](const bool& enabled) {
        if (auto environment = weakEnvironment.lock())
            environment->commands().setLaunchAtLoginEnabled(enabled);
    });
    services_.mainExecutor->post(whileAlive([this] { waitForLoginWindowHelperAndStart(); }));
}

void KavroApp::waitForLoginWindowHelperAndStart() {
    services_.writeUIHandoffRequest();
    const double start = services_.mainExecutor->clock().uptime();
    const auto firstHelper = services_.loginWindowHelperPID();
    logMessage(
        "INFO", "STARTUP][HANDOFF",
        "ui waiting only for LoginWindow KAVROServer exit supervised=" + flagText(isSupervisedUILaunch()) +
            " helper_pid=" + pidText(firstHelper) + " policy=session-server-owns-ports");
    if (!firstHelper) {
        finishStartup(firstHelper, std::nullopt, start);
        return;
    }
    pollLoginWindowHelper(firstHelper, start);
}

void KavroApp::pollLoginWindowHelper(std::optional<int32_t> firstHelper, double startUptime) {
    // The elapsed time is tested before each pause, so the wait ends at most one pause after 12 s.
    if (services_.mainExecutor->clock().uptime() - startUptime >= helperWaitSeconds) {
        finishStartup(firstHelper, firstHelper, startUptime);
        return;
    }
    auto poll = [this, firstHelper, startUptime] {
        const auto current = services_.loginWindowHelperPID();
        if (!current) {
            finishStartup(firstHelper, std::nullopt, startUptime);
            return;
        }
        pollLoginWindowHelper(current, startUptime);
    };
    services_.mainExecutor->postAfter(helperPollSeconds, whileAlive(std::move(poll)));
}

void KavroApp::finishStartup(std::optional<int32_t> firstHelper, std::optional<int32_t> currentHelper,
                             double startUptime) {
    const auto elapsedMilliseconds =
        static_cast<int64_t>((services_.mainExecutor->clock().uptime() - startUptime) * 1000.0);
    if (!currentHelper) {
        logMessage("INFO", "STARTUP][HANDOFF",
                   "LoginWindow KAVROServer released ownership helper_pid=" + pidText(firstHelper) +
                       " elapsed_ms=" + std::to_string(elapsedMilliseconds));
    } else {
        logMessage("WARN", "STARTUP][HANDOFF",
                   "LoginWindow KAVROServer exit timeout helper_pid=" + pidText(currentHelper) +
                       " elapsed_ms=" + std::to_string(elapsedMilliseconds) + " action=continue-port-wait");
    }
    const auto occupied = services_.occupiedServicePorts();
    if (!occupied.empty()) {
        logMessage("WARN", "STARTUP][HANDOFF",
                   "desktop start immediate occupied=" + portListText(occupied, "") +
                       " action=nonblocking-listener-retry");
        services_.portOwnerDiagnostic("desktop-nonblocking-handoff");
    } else {
        logMessage("INFO", "STARTUP][HANDOFF", "desktop start immediate ports=5000,5002,5003 snapshot=free");
    }
    environment_->start(model_->launchAtLogin.get());
}

void KavroApp::terminate() {
    if (terminating_) return;
    if (!delegate_->applicationShouldTerminate()) return;
    terminating_ = true;
    // The windows close as the application ends; the coordinator now lets them.
    if (window_) window_->close();
    delegate_->applicationWillTerminate();
    QCoreApplication::quit();
}

int runDesktopWindowApplication(int argc, char** argv, const platform::PlatformServices& platform) {
    const WindowSystemChoice window = currentWindowSystemChoice();
    setenv("QT_QPA_PLATFORM", window.qtPlatform(), 1);
    logMessage("INFO", "STARTUP][UI", window.description());
    keepSessionBusFromAutolaunching();
    QApplication application(argc, argv);
    platform::guardQtDisplayConnection();
    // Without its X server an X11 window cannot go on: it ends as it does for any
    // external request, at once, on the main thread (Qt would call exit() on it
    // with every other thread still running). A Wayland window outlives XWayland:
    // only the helpers' own X connections (the clipboard's) end with it, and
    // open again when the desktop starts it again.
    if (platform.displayLoss && window.system == WindowSystem::x11) {
        platform.displayLoss->setLossHandler([](const platform::DisplayLoss& loss) {
            auto end = [reason = loss.reason] {
                logMessage("ERROR", "STARTUP][UI", "X display lost reason=" + reason + " action=exit");
                flushLogQueue();
                ::_exit(1);
            };
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                end();
            } else {
                mainExecutor().post(end);
            }
        });
    } else if (platform.displayLoss) {
        platform.displayLoss->setLossHandler([](const platform::DisplayLoss& loss) {
            logRateLimited("WARN", "STARTUP][UI",
                           "X display lost reason=" + loss.reason + " server=xwayland action=continue", 10.0,
                           "xwayland-lost");
        });
    }
    QApplication::setApplicationName("Kavro");
    QGuiApplication::setDesktopFileName(QString::fromLatin1(platform::desktopEntryID));
    QApplication::setQuitOnLastWindowClosed(false);
    auto executor = std::make_shared<QtMainExecutor>();
    setMainExecutor(executor);

    KavroAppServices services;
    services.mainExecutor = executor;
    services.platform = platform;
    // A Wayland window learns nothing of the pointer beyond its own windows (nor does an X
    // connection to XWayland while a Wayland window has the pointer): it asks its own events.
    if (window.system == WindowSystem::wayland)
        services.platform.globalPointer = platform::QtWindowGlobalPointer::create();
    // Everything of the application registers jobs through the gate: only a start-up job may
    // show the administrator's prompt, and never on this thread.
    auto jobs = StartupJobQueue::create(executor);
    auto gate = std::make_shared<AdministratorPromptGate>(platform.serviceManager, jobs);
    services.platform.serviceManager = gate;
    services.startupJobs = jobs;
    auto startup =
        makeSystemStartupServiceManager(services.platform, [gate] { return gate->isWaitingForApproval(); });
    services.startupServices = startup;
    // Made once the event loop's executor is in place: the client's replies and timers run there.
    USBServerBridgeDependencies usb;
    usb.serviceManager = gate;
    usb.connectToService = platform.connectToService;
    usb.installLocationError = [startup] { return startup->applicationsLocationError(); };
    services.environment.usbServerBridge = KAVROUSBServerBridge::create(std::move(usb));
    services.showAlert = showAlertDialog;
    auto app = std::make_unique<KavroApp>(std::move(services));
    app->launch();
    application.exec();
    if (!app->delegate()->terminationAccepted()) {
        // The loop ended without the application's own terminate: an external request.
        logMessage("WARN", "STARTUP][UI",
                   "external/system termination request action=immediate-exit-no-kvm-wait");
        flushLogQueue();
        ::_exit(0);
    }
    app.reset();
    flushLogQueue();
    return 0;
}

}  // namespace kavro
