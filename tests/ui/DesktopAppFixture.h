// The windowed desktop application on the tests' Xvfb, as a person would
// meet it: one KavroApp per test whose composition root has stand-ins for
// every socket and for the permission probes; the test sets the runtime
// states a session would.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <array>
#include <cmath>

#include "QtTestSupport.h"
#include "input/InputFakes.h"
#include "session/SessionFakes.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeClipboardTransport.h"
#include "support/fakes/FakeNetworkInterfaceProvider.h"
#include "support/fakes/FakeSocketCalls.h"
#include "support/fakes/FakeStartupServices.h"
#include "support/fakes/FakeSystemNotificationCenter.h"
#include "ui/KavroApp.h"
#include "ui/QtMainExecutor.h"
#include "ui/QtMainWindow.h"
#include "ui/ScreenGrab.h"
#include "ui/UIPalette.h"
#include "ui/UITestEnvironment.h"

namespace kavro::test {

inline std::shared_ptr<FakePermissionServices> grantedPermissions() {
    auto permissions = std::make_shared<FakePermissionServices>();
    permissions->report.screenRecording = PermissionReport::Status::granted;
    permissions->report.accessibility = PermissionReport::Status::granted;
    permissions->report.privilegedService = PermissionReport::Status::granted;
    return permissions;
}

class DesktopAppTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_QT();
        previousExecutor = mainExecutorPtr();
        // One for the whole process: repeating timers keep a plain pointer to their executor.
        static const auto executor = std::make_shared<QtMainExecutor>();
        setMainExecutor(executor);
        app = std::make_unique<KavroApp>(services(mainExecutorPtr()));
        app->launch();
        // A sanitizer build on a loaded machine may take a minute; a passing run never waits it out.
        ASSERT_TRUE(processEventsUntil(
            [this] { return app->environment()->isStarted() && app->window() && app->window()->isVisible(); },
            startSeconds));
        startedInTime = true;
        store = app->environment()->runtimeStore();
        movePointerTo(0, 0);
    }
    // The application's services with stand-ins for whatever would reach the machine's network.
    KavroAppServices services(std::shared_ptr<Executor> executor) {
        KavroAppServices services;
        services.mainExecutor = std::move(executor);
        services.platform = uiTestPlatform(1280, 1024);
        services.startupServices = std::make_shared<FakeStartupServices>();
        services.userDefaults = std::make_shared<platform::UserDefaults>(home.path() + "/defaults.json");
        services.showAlert = [](const AlertRequest&) { return 1; };
        services.exitImmediately = [] { ADD_FAILURE() << "the process would have ended"; };
        services.loginWindowHelperPID = [] { return std::nullopt; };
        services.occupiedServicePorts = [] { return std::vector<uint16_t>{}; };
        // No socket of the composition root reaches the machine's network.
        services.environment.session.makeControlChannel = [this](ControlService::MessageHandler) {
            return control;
        };
        services.environment.session.displayTopology = [] { return std::string("1:0,0:1280x1024:1"); };
        // Discovery's queue never runs: the runtime states are the test's.
        services.environment.discovery.queue = std::make_shared<ManualExecutor>();
        services.environment.discovery.interfaceProvider = std::make_shared<FakeNetworkInterfaceProvider>();
        services.environment.discovery.sockets = std::make_shared<FakeSocketCalls>();
        services.environment.discovery.saveInterface = [](const NetworkInterfaceCandidate&) {};
        services.environment.inputServices = {std::make_shared<FakeInputClient>(),
                                              std::make_shared<FakeHIDAsyncWorker>()};
        services.environment.permissionServices = permissions;
        services.environment.clipboardTransport = clipboardTransport;
        return services;
    }
    void TearDown() override {
        // Start-up steps still queued on the main executor hold the application: they run out first.
        if (app && !startedInTime)
            processEventsUntil([this] { return app->environment()->isStarted(); }, startSeconds);
        if (app) app->environment()->stop();
        app.reset();
        QCoreApplication::processEvents();
        setMainExecutor(previousExecutor);
    }

    void setState(DeviceState device, SessionState session, DiscoveryState discovery, bool chinese) {
        store->mutate([&](RuntimeSnapshot& snapshot) {
            snapshot.device = device;
            snapshot.session = session;
            snapshot.discovery = discovery;
        });

        app->model()->useChinese.set(chinese);
        settle();
    }
    // Lets the view rebuild and the X server show it.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QApplication::sync();
        }
    }
    QRect globalRect(QWidget* widget) const {
        return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    }

    static constexpr double startSeconds = 120;
    bool startedInTime = false;
    std::shared_ptr<Executor> previousExecutor;
    TemporaryDirectory home;
    ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    LogCapture log{true};
    std::shared_ptr<FakeControlChannel> control = std::make_shared<FakeControlChannel>();
    std::shared_ptr<FakeClipboardTransport> clipboardTransport = std::make_shared<FakeClipboardTransport>();
    std::unique_ptr<KavroApp> app;
    std::shared_ptr<RuntimeStore> store;
    // Every permission granted unless a test takes one away.
    std::shared_ptr<FakePermissionServices> permissions = grantedPermissions();
};

inline int distance(std::array<int, 3> a, const RGBComponents& b) {
    return std::max({std::abs(a[0] - int(std::lround(b.red * 255))),
                     std::abs(a[1] - int(std::lround(b.green * 255))),
                     std::abs(a[2] - int(std::lround(b.blue * 255)))});
}

}  // namespace kavro::test
