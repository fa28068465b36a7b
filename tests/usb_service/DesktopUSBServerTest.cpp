// The desktop application's composition root (headless) with the real USB
// link client against a real root service child on a private socket path
// and a fake sysfs tree: the status reaches the composition root, goes
// offline with the service and comes back with the next request, and a
// refresh request reaches the service's monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "base/Paths.h"
#include "base/Text.h"
#include "platform/HostNames.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "platform/linux/system/UnixServiceChannel.h"
#include "session/AppEnvironment.h"
#include "session/SessionFakes.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/RootServerChild.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeCapturePlatform.h"
#include "support/fakes/FakeHostNames.h"
#include "support/fakes/FakeNetworkInterfaceProvider.h"
#include "support/fakes/FakePermissionProbes.h"
#include "support/fakes/FakeServiceManager.h"
#include "support/fakes/FakeSocketCalls.h"
#include "support/fakes/FakeSystemNotificationCenter.h"
#include "support/fakes/FakeUSBSysfs.h"
#include "support/fakes/FakeUserNotificationCenter.h"
#include "usb_service/client/KAVROUSBServerBridge.h"

namespace kavro::test {
namespace {

// Tasks that other threads hand to the main thread, run when the test pumps.
class MainThreadInbox {
  public:
    void post(Task task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    void runQueued() {
        std::deque<Task> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }

  private:
    std::mutex mutex_;
    std::deque<Task> tasks_;
};

class DesktopUSBServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = RootServerChild::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        Paths::setSystemRoot(root.path());

        USBServerBridgeDependencies client;
        client.mainExecutor = main.shared();
        client.toMainThread = [inbox = inbox](Task task) { inbox->post(std::move(task)); };
        client.serviceManager = std::make_shared<FakeServiceManager>();
        client.connectToService = platform::connectToUnixSocket;
        client.isDevelopmentBundle = [] { return false; };
        client.packageInstalledDefinition = [] { return std::optional<std::string>(); };

        AppEnvironmentDependencies dependencies;
        dependencies.session.makeControlChannel = [this](ControlService::MessageHandler) { return control; };
        dependencies.session.displayTopology = [] { return std::string("1:0,0:1920x1080:1"); };
        dependencies.discovery.queue = discoveryQueue;
        dependencies.discovery.interfaceProvider = interfaces;
        dependencies.discovery.sockets = discoverySockets;
        dependencies.discovery.saveInterface = [](const NetworkInterfaceCandidate&) {};
        dependencies.videoPipelines = [this](const std::shared_ptr<RuntimeStore>&, const VideoChannelHooks&,
                                             const platform::PlatformServices&) {
            return VideoPipelines{video, controlledVideo, nullptr};
        };
        dependencies.diagnosticsExecutor = main.shared();
        dependencies.usbServerBridge = KAVROUSBServerBridge::create(client);
        platform::PlatformServices platform = platform::makeLinuxPlatformServices();
        platform.hostNames = std::make_shared<FakeHostNames>("studio");
        platform.permissionProbes = std::make_shared<FakePermissionProbes>();
        platform.systemNotifications = std::make_shared<FakeSystemNotificationCenter>();
        platform.userNotifications = std::make_shared<FakeUserNotificationCenter>();
        auto displays = std::make_shared<FakeDisplayServices>();
        displays->setSingleDisplay(1, 1920, 1080);
        platform.displays = displays;
        environment =
            AppEnvironment::create(AppEnvironmentMode::userInterface, "AB12CD34EF56", platform, dependencies);
    }
    void TearDown() override {
        if (environment) environment->stop();
        Paths::setSystemRoot("");
    }

    std::unique_ptr<RootServerChild> startServer() {
        auto server = std::make_unique<RootServerChild>(
            RootServerChild::Options{KAVRO_EXECUTABLE_PATH, root.path(), root.file("logs"), true, {}});
        EXPECT_TRUE(server->waitUntilReady()) << server->log();
        return server;
    }
    // Runs the main thread's work as replies come in, until the condition holds (real time).
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            inbox->runQueued();
            main->runPending();
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    const KAVROUSBServerStatus& status() const { return environment->usbServerStatus.get(); }

    TemporaryDirectory root;
    TemporaryDirectory home;
    ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    FakeUSBSysfs sysfs{root.path()};
    ScopedManualMainExecutor main;
    std::shared_ptr<MainThreadInbox> inbox = std::make_shared<MainThreadInbox>();
    LogCapture log{true};
    std::shared_ptr<ManualExecutor> discoveryQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeNetworkInterfaceProvider> interfaces =
        std::make_shared<FakeNetworkInterfaceProvider>();
    std::shared_ptr<FakeSocketCalls> discoverySockets = std::make_shared<FakeSocketCalls>();
    std::shared_ptr<FakeControlChannel> control = std::make_shared<FakeControlChannel>();
    std::shared_ptr<FakeControllerVideo> video = std::make_shared<FakeControllerVideo>();
    std::shared_ptr<FakeControlledVideo> controlledVideo = std::make_shared<FakeControlledVideo>();
    std::shared_ptr<AppEnvironment> environment;
};

TEST_F(DesktopUSBServerTest, StatusFollowsTheServiceAndRefreshesReachIt) {
    sysfs.addDevice("1-2", "067b", "27a5", {"kvusb9"}, "SER1");
    auto first = startServer();
    environment->start(true);
    ASSERT_TRUE(pumpUntil([&] { return status().running; }))
        << first->log() << testing::PrintToString(log.lines());
    EXPECT_EQ(status().pid, first->pid());
    EXPECT_EQ(status().bsdNames, (std::vector<std::string>{"kvusb9"}));
    EXPECT_EQ(status().summaryLine(),
              "RUN v20260825.5 PID:" + std::to_string(first->pid()) + " ROOT RNDIS READY");
    // The launch-at-login wish reached the service.
    ASSERT_TRUE(pumpUntil([&] { return status().launchAtLoginEnabled; })) << first->log();
    EXPECT_TRUE(first->waitForLog("launch policy updated enabled=1 marker written"));

    // The service goes away: offline at once.
    first->kill();
    ASSERT_TRUE(pumpUntil([&] { return !status().running; }));
    EXPECT_EQ(status(), KAVROUSBServerStatus::offline());
    EXPECT_TRUE(log.contains("[WARN] [SERVER][XPC] [bg] connection interrupted"));

    // It returns (the service manager would start it on the next connection); the bridge is
    // without interface now. The next request brings the status back and reaches the monitor.
    sysfs.removeInterfaces("1-2");
    // A mark the re-enumeration overwrites (it clears the attribute, then sets it).
    root.write("sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/authorized", "x\n");
    auto second = startServer();
    environment->commands().requestUSBRefresh("tray manual device reset");
    ASSERT_TRUE(pumpUntil([&] { return status().running && status().pid == second->pid(); }))
        << second->log() << testing::PrintToString(log.lines());
    EXPECT_TRUE(
        second->waitForLog("[WARN] [USB][RECOVERY] [root-server] USB re-enumeration start reason=tray manual "
                           "device reset generation="))
        << second->log();
    EXPECT_TRUE(contains(second->log(), " location=0x01200000 serial=SER1")) << second->log();
    ASSERT_TRUE(pumpUntil([&] { return log.contains("refresh result ok=1"); }));
    EXPECT_TRUE(
        log.contains("[INFO] [SERVER][USB] [bg] refresh result ok=1 detail=USB re-enumeration requested "
                     "reason=tray manual device reset generation="));
    EXPECT_EQ(trimmed(sysfs.attribute("1-2", "authorized")), "1");
    EXPECT_TRUE(second->waitForLog("[INFO] [XPC][SECURITY] [root-server] accepted pid=" +
                                   std::to_string(::getpid())));
}

}  // namespace
}  // namespace kavro::test
