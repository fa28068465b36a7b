// The session server host on virtual time with a fake pipeline, console,
// helper and port probe: the launch gate, the idle exits, clients, the
// requests and the one shutdown.
#include <gtest/gtest.h>

#include "services/session_server/KAVROSessionServerHost.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeSystemNotificationCenter.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro::test {
namespace {

constexpr uint32_t ownUID = 1000;

class FakePipeline final : public HostedPipeline {
  public:
    void start(bool launchAtLogin) override { starts.push_back(launchAtLogin); }
    void stop() override { ++stops; }
    void disconnect(const std::string& reason) override { disconnects.push_back(reason); }
    RuntimeSnapshot snapshot() const override { return current; }

    std::vector<bool> starts;
    int stops = 0;
    std::vector<std::string> disconnects;
    RuntimeSnapshot current;
};

class SessionServerHostTest : public ::testing::Test {
  protected:
    std::shared_ptr<KAVROSessionServerHost> makeHost(bool persistent) {
        SessionServerHostDependencies d;
        d.executor = main;
        d.pipeline = pipeline;
        d.storedConfiguration = [this] { return stored; };
        d.currentConfiguration = [](bool enabled) {
            StartupUserConfiguration c;
            c.username = "ana";
            c.homeDirectory = "/home/ana";
            c.uid = ownUID;
            c.enabled = enabled;
            return c;
        };
        d.loginWindowHelper = [this](const StartupUserConfiguration& c) {
            helperAskedFor = c.homeDirectory;
            return helper;
        };
        d.occupiedPorts = [this] { return occupied; };
        d.consoleUser = [this] { return console; };
        d.portOwnerDiagnostic = [this](const std::string& reason) { diagnostics.push_back(reason); };
        d.notifications = notifications;
        d.exitProcess = [this](int status) { exits.push_back(status); };
        d.pid = 4321;
        d.uid = ownUID;
        d.euid = ownUID;
        return KAVROSessionServerHost::create(persistent, std::move(d));
    }
    // Starts the host with the gate open, so that it hosts after three polls.
    std::shared_ptr<KAVROSessionServerHost> hosting(bool persistent) {
        auto host = makeHost(persistent);
        host->start();
        main->advance(0.25);
        EXPECT_TRUE(host->environmentStarted());
        return host;
    }

    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
    std::shared_ptr<FakeSystemNotificationCenter> notifications =
        std::make_shared<FakeSystemNotificationCenter>();
    OptionalStartupConfiguration stored;
    std::optional<int32_t> helper;
    std::vector<uint16_t> occupied;
    ConsoleUserSnapshot console{"ana", ownUID, ownUID};
    std::vector<std::string> diagnostics;
    std::vector<int> exits;
    std::string helperAskedFor;
    LogCapture log;
};

TEST_F(SessionServerHostTest, TheGateOpensAfterThreeReadyPollsInARow) {
    auto host = makeHost(false);
    host->start();
    EXPECT_TRUE(
        log.contains("launch gate armed pid=4321 persistent=0 policy=wait-helper-exit-and-exclusive-ports"));
    main->advance(0.15);  // polls at 0 and 0.1
    EXPECT_FALSE(host->environmentStarted());
    main->advance(0.1);
    EXPECT_TRUE(host->environmentStarted());
    EXPECT_EQ(pipeline->starts, std::vector<bool>{false});
    EXPECT_EQ(log.count("[WARN] [SERVER][SESSION][HANDOFF] [bg] waiting console_user=ana console_uid=1000 "
                        "owns_console=1 helper_pid=- occupied_ports=- elapsed_ms=0"),
              1u);
    EXPECT_TRUE(log.contains("exclusive ownership acquired ports=5000,5002,5003 elapsed_ms=200"));
    EXPECT_TRUE(
        log.contains("started pid=4321 persistent=0 "
                     "responsibilities=discovery,control-5003,video-send,input-5000,audio,clipboard"));
    EXPECT_EQ(host->lastResult(), "Session Server started after exclusive handoff");
    // Without the stored record the user's own locates the helper.
    EXPECT_EQ(helperAskedFor, "/home/ana");
}

TEST_F(SessionServerHostTest, EachBlockerHoldsTheGateAndResetsTheCount) {
    struct Case {
        const char* name;
        std::function<void()> block;
        std::string line;
    };
    const Case cases[] = {
        {"login window",
         [&] {
             console = {"loginwindow", 0, 0};
         },
         "waiting console_user=loginwindow console_uid=0 owns_console=0 helper_pid=- occupied_ports=-"},
        {"another user",
         [&] {
             console = {"ben", 1001, 1001};
         },
         "console_user=ben console_uid=1001 owns_console=0"},
        {"a system account",
         [&] {
             console = {"ana", 499, 499};
         },
         "owns_console=0"},
        {"root",
         [&] {
             console = {"root", ownUID, ownUID};
         },
         "owns_console=0"},
        {"the helper", [&] { helper = 777; }, "owns_console=1 helper_pid=777 occupied_ports=-"},
        {"a port", [&] { occupied = {5003}; }, "owns_console=1 helper_pid=- occupied_ports=5003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console = {"ana", ownUID, ownUID};
        helper.reset();
        occupied.clear();
        diagnostics.clear();
        log.clear();
        auto host = makeHost(true);
        host->start();
        main->advance(0.15);
        c.block();
        main->advance(12);
        EXPECT_FALSE(host->environmentStarted());
        EXPECT_TRUE(pipeline->starts.empty() || host->environmentStarted());
        EXPECT_TRUE(log.contains(c.line)) << log.lines().back();
        // One progress line every 5 s.
        EXPECT_EQ(log.count("waiting console_user="), 3u);
        EXPECT_EQ(diagnostics.size(), occupied.empty() ? 0u : 2u);
        if (!occupied.empty()) {
            EXPECT_EQ(diagnostics.front(), "session-server-handoff-wait");
        }
        // Cleared: three more polls, then the pipeline.
        console = {"ana", ownUID, ownUID};
        helper.reset();
        occupied.clear();
        main->advance(0.35);
        EXPECT_TRUE(host->environmentStarted());
        host->shutdown("test");
        pipeline->starts.clear();
    }
    // A port taken for one poll only: the count starts again.
    auto host = makeHost(true);
    host->start();
    main->advance(0.15);
    occupied = {5000};
    main->advance(0.1);
    occupied.clear();
    main->advance(0.15);
    EXPECT_FALSE(host->environmentStarted());
    main->advance(0.1);
    EXPECT_TRUE(host->environmentStarted());
}

TEST_F(SessionServerHostTest, IdleExitsAfterTheStartAndAfterTheLastClient) {
    auto host = hosting(false);
    main->advance(7.5);
    EXPECT_TRUE(exits.empty());
    main->advance(0.6);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(
        log.contains("stopping reason=on-demand idle: startup without UI client environment_started=1"));
    EXPECT_TRUE(
        log.contains("ports released; process exit reason=on-demand idle: startup without UI client"));
    EXPECT_EQ(pipeline->stops, 1);

    // Two connections of one process count once; the last departure ends it a second later.
    exits.clear();
    host = hosting(false);
    host->clientConnected(50);
    host->clientConnected(50);
    host->clientConnected(51);
    EXPECT_EQ(host->clients(), (std::set<int32_t>{50, 51}));
    EXPECT_TRUE(log.contains("client connected pid=51 clients=2"));
    main->advance(20);
    EXPECT_TRUE(exits.empty());
    host->clientDisconnected(50);
    host->clientDisconnected(50);  // the second end of the same pid: nothing
    EXPECT_EQ(host->clients(), std::set<int32_t>{51});
    EXPECT_EQ(log.count("client disconnected pid=50"), 1u);
    main->advance(5);
    EXPECT_TRUE(exits.empty());
    host->clientDisconnected(51);
    EXPECT_EQ(host->lastResult(), "UI client disconnected pid=51");
    main->advance(0.9);
    EXPECT_TRUE(exits.empty());
    main->advance(0.2);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(log.contains("reason=on-demand idle: last UI client disconnected"));
}

TEST_F(SessionServerHostTest, PersistentModeHoldsTheProcessUntilSwitchedOff) {
    auto host = hosting(true);
    host->clientConnected(60);
    host->clientDisconnected(60);
    main->advance(60);
    EXPECT_TRUE(exits.empty());
    const auto off = host->setPersistentEnabled(false);
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.message, "launch policy updated enabled=0");
    EXPECT_FALSE(decodeKAVROSessionServerStatus(off.statusData)->persistentEnabled);
    // Switched on again within the second: no exit.
    main->advance(0.5);
    host->setPersistentEnabled(true);
    main->advance(5);
    EXPECT_TRUE(exits.empty());
    host->setPersistentEnabled(false);
    main->advance(1.1);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(log.contains("reason=on-demand idle: startup policy disabled"));

    // During the wait, a client that comes and goes ends the process without a pipeline.
    exits.clear();
    console = {"loginwindow", 0, 0};
    host = makeHost(false);
    host->start();
    host->clientConnected(70);
    host->clientDisconnected(70);
    main->advance(1.1);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(
        log.contains("stopping reason=on-demand idle: last UI client disconnected environment_started=0"));
}

TEST_F(SessionServerHostTest, ShutdownRunsOnceWhateverEndsIt) {
    console = {"loginwindow", 0, 0};
    auto host = makeHost(false);
    host->start();
    main->advance(1);
    host->shutdown("signal 15");
    host->shutdown("signal 15");
    notifications->post(platform::SystemNotification::willPowerOff);
    main->advance(10);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(pipeline->stops, 0);
    EXPECT_EQ(log.count("stopping reason="), 1u);
    EXPECT_TRUE(log.contains("stopping reason=signal 15 environment_started=0"));
    EXPECT_TRUE(log.contains("ports released; process exit reason=signal 15"));
    // No poll after the end.
    const size_t waits = log.count("waiting console_user=");
    main->advance(20);
    EXPECT_EQ(log.count("waiting console_user="), waits);

    for (auto [notification, reason] :
         {std::pair{platform::SystemNotification::sessionDidLeaveConsole,
                    "Aqua session resigned; handoff to LoginWindow KAVROServer"},
          std::pair{platform::SystemNotification::willPowerOff, "system power off"}}) {
        exits.clear();
        console = {"ana", ownUID, ownUID};
        host = hosting(true);
        notifications->post(notification);
        main->runPending();
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_TRUE(log.contains(std::string("stopping reason=") + reason + " environment_started=1"));
    }
}

TEST_F(SessionServerHostTest, RequestsAndTheStatusDocument) {
    auto host = hosting(true);
    auto result = host->disconnectHostedSession("tray");
    EXPECT_EQ(result.message, "no hosted controlled session");
    EXPECT_TRUE(pipeline->disconnects.empty());
    EXPECT_EQ(host->lastResult(), "Session Server started after exclusive handoff");

    pipeline->current.session = SessionState::connectedControlled;
    pipeline->current.role = SessionRole::controlled;
    pipeline->current.peer.name = "Studio";
    pipeline->current.peer.ipAddress = "10.77.0.1";
    pipeline->current.network.interfaceName = "kvlink0";
    pipeline->current.network.control = ChannelState::connected;
    pipeline->current.video = VideoState::sending;
    DiscoveredPeerSnapshot peer;
    peer.id = "ROVU-WIN-1";
    peer.name = "Studio";
    peer.ipAddress = "10.77.0.1";
    peer.ports = {6000, 5000, 7001, 5002, 5003};
    pipeline->current.discoveryInventory.peers = {peer};
    result = host->disconnectHostedSession("tray");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "hosted session disconnect requested reason=tray");
    EXPECT_EQ(pipeline->disconnects, std::vector<std::string>{"tray"});

    const auto status = decodeKAVROSessionServerStatus(host->statusData());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->mode, "user-session");
    EXPECT_EQ(status->version, "20260825.5");
    EXPECT_EQ(status->pid, 4321);
    EXPECT_EQ(status->uid, ownUID);
    EXPECT_EQ(status->session, "CONNECTED_CONTROLLED");
    EXPECT_EQ(status->role, "CONTROLLED");
    EXPECT_EQ(status->peerName, std::optional<std::string>("Studio"));
    EXPECT_EQ(status->interfaceName, std::optional<std::string>("kvlink0"));
    EXPECT_EQ(status->interfaceIndex, 0u);
    EXPECT_EQ(status->controlState, "connected");
    EXPECT_EQ(status->videoState, "sending");
    ASSERT_EQ(status->peers.size(), 1u);
    EXPECT_EQ(status->peers[0].discoveryPort, 38999);
    EXPECT_EQ(status->peers[0].controlPort, 5003);
    EXPECT_EQ(status->peers[0].clipboardPort, 5002);
    EXPECT_EQ(status->lastResult, "hosted session disconnect requested reason=tray");

    // The discovery inventory's interface wins over the session's.
    pipeline->current.discoveryInventory.localInterface =
        LocalNetworkInterfaceSnapshot{"usb0", "USB Ethernet", "10.29.155.10", "255.0.0.0", 7};
    const auto withInventory = decodeKAVROSessionServerStatus(host->statusData());
    EXPECT_EQ(withInventory->interfaceName, std::optional<std::string>("usb0"));
    EXPECT_EQ(withInventory->interfaceIndex, 7u);
}

}  // namespace
}  // namespace kavro::test
