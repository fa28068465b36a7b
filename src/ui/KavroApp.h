// The desktop application: makes the settings model, the window coordinator,
// the composition root in mode "ui" and the delegate, builds the one main
// window (menu commands and MainWindowView), and runs the start-up sequence
// once, on the first appearance of the window: the hand-over request to a
// login-window helper, up to 12 s of waiting for it to exit (polled every
// 100 ms without blocking the event loop), one probe of the service ports,
// then the composition root's start. Main thread only; needs the
// QApplication to exist.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "base/Observable.h"
#include "platform/DistributedNotifications.h"
#include "platform/PlatformServices.h"
#include "platform/SystemNotifications.h"
#include "services/StartupJobQueue.h"
#include "services/StartupServiceManager.h"
#include "session/AppEnvironment.h"
#include "ui/AppDelegate.h"
#include "ui/AppModel.h"
#include "ui/WindowCoordinator.h"

namespace kavro {

class KavroCommands;
class KavroMainWindow;
class MainWindowView;
class QtApplicationPresence;
class QtTrayStatusItem;

// What the desktop application takes from the system, made by whoever runs it.
struct KavroAppServices {
    std::shared_ptr<Executor> mainExecutor;
    // The operating system's services (the system and distributed notifications among them).
    platform::PlatformServices platform;
    std::shared_ptr<StartupServiceManager> startupServices;
    // Where the start-up services' operations run (one queue for the model, the delegate and the
    // card); none: one of the application's own.
    std::shared_ptr<StartupJobQueue> startupJobs;
    std::shared_ptr<platform::UserDefaults> userDefaults;
    std::function<int(const AlertRequest&)> showAlert;
    // The composition root's seams (tests); the window hooks are filled in here.
    AppEnvironmentDependencies environment;
    // The hand-over steps of start-up (tests replace them).
    std::function<void()> writeUIHandoffRequest;
    std::function<std::optional<int32_t>()> loginWindowHelperPID;
    std::function<std::vector<uint16_t>()> occupiedServicePorts;
    std::function<void(const std::string& reason)> portOwnerDiagnostic;
    // Ends the process at once; default _exit(0).
    std::function<void()> exitImmediately;
};

class KavroApp : public QObject {
  public:
    explicit KavroApp(KavroAppServices services);
    ~KavroApp() override;

    // Did-finish-launching, then the window scene, both from the event loop.
    void launch();
    // The application's terminate request.
    void terminate();
    void handleMainWindowAppear();

    const std::shared_ptr<AppModel>& model() const { return model_; }
    const std::shared_ptr<AppEnvironment>& environment() const { return environment_; }
    const std::shared_ptr<WindowCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }
    KavroMainWindow* window() const;
    MainWindowView* view() const;
    KavroCommands* commands() const { return commands_; }
    QtTrayStatusItem* tray() const;
    bool startupSequenceStarted() const { return startupSequenceStarted_; }

  private:
    void createWindowScene();
    void installTransferPanel(MainWindowView* view, KavroMainWindow* window);
    void configureWindowSoon();
    void waitForLoginWindowHelperAndStart();
    void pollLoginWindowHelper(std::optional<int32_t> firstHelper, double startUptime);
    void finishStartup(std::optional<int32_t> firstHelper, std::optional<int32_t> currentHelper,
                       double startUptime);
    // Work for the main executor that is dropped if the application is gone by the time it runs.
    template <typename Work>
    std::function<void()> whileAlive(Work work) {
        return [self = QPointer<KavroApp>(this), work = std::move(work)] {
            if (self) work();
        };
    }

    KavroAppServices services_;
    std::shared_ptr<QtApplicationPresence> presence_;
    std::shared_ptr<WindowCoordinator> coordinator_;
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<AppEnvironment> environment_;
    std::shared_ptr<AppDelegate> delegate_;
    QPointer<KavroMainWindow> window_;
    QPointer<MainWindowView> view_;
    QPointer<QtTrayStatusItem> tray_;
    KavroCommands* commands_ = nullptr;
    bool startupSequenceStarted_ = false;
    bool configureScheduled_ = false;
    bool terminating_ = false;
    Subscription launchAtLoginForwarding_;
};

// Runs the windowed desktop application on the main thread until it ends;
// the process entry calls it once the single-instance lock is held.
int runDesktopWindowApplication(int argc, char** argv, const platform::PlatformServices& platform);

}  // namespace kavro
