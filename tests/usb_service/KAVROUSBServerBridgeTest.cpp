// The USB link client on virtual time with a scripted service: which calls it
// makes, what it publishes and logs, and when it lets the connection go.
#include <gtest/gtest.h>

#include "base/Text.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeServiceManager.h"
#include "usb_service/USBServerProtocol.h"
#include "usb_service/client/KAVROUSBServerBridge.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro::test {
namespace {

// One connection as the bridge sees it; the test answers its requests.
class ScriptedConnection final : public platform::ServiceConnection {
  public:
    struct Sent {
        Json request;
        ReplyHandler reply;
        ErrorHandler error;
    };
    explicit ScriptedConnection(platform::ServiceConnectionHandlers handlers)
        : handlers_(std::move(handlers)) {}

    void send(Json request, ReplyHandler reply, ErrorHandler error) override {
        if (failSends) {
            if (error) error("message not delivered");
            return;
        }
        sent.push_back({std::move(request), std::move(reply), std::move(error)});
    }
    void invalidate() override {
        invalidated = true;
        if (handlers_.invalidated) handlers_.invalidated();
    }
    void interrupt() {
        if (handlers_.interrupted) handlers_.interrupted();
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& s : sent) {
            std::string call = s.request["call"].get<std::string>();
            if (s.request.contains("enabled")) call += s.request["enabled"].get<bool>() ? " 1" : " 0";
            out.push_back(call);
        }
        return out;
    }

    std::vector<Sent> sent;
    size_t answered = 0;
    bool invalidated = false;
    bool failSends = false;

  private:
    platform::ServiceConnectionHandlers handlers_;
};

KAVROUSBServerStatus runningStatus(bool interfacePresent = false, std::string version = "20260825.5") {
    KAVROUSBServerStatus status;
    status.running = true;
    status.version = std::move(version);
    status.pid = 812;
    status.usbPresent = true;
    status.interfacePresent = interfacePresent;
    if (interfacePresent) status.bsdNames = {"usb0"};
    status.lastResult = "Not checked";
    status.updatedAt = 1787616000.5;
    return status;
}

class KAVROUSBServerBridgeTest : public ::testing::Test {
  protected:
    KAVROUSBServerBridgeTest() {
        USBServerBridgeDependencies dependencies;
        dependencies.mainExecutor = main;
        dependencies.connect = [this](platform::ServiceConnectionHandlers handlers) {
            connections.push_back(std::make_shared<ScriptedConnection>(std::move(handlers)));
            return connections.back();
        };
        dependencies.serviceManager = manager;
        dependencies.isDevelopmentBundle = [this] { return development; };
        dependencies.packageInstalledDefinition = [this] { return packageDefinition; };
        bridge = KAVROUSBServerBridge::create(dependencies);
        subscription = bridge->status().subscribe(
            [this](const KAVROUSBServerStatus& status) { published.push_back(status); });
    }

    ScriptedConnection& connection() { return *connections.back(); }
    // Answers the oldest unanswered request of the current connection, then runs the main thread.
    std::string answer(const KAVROUSBServerStatus& status, bool ok = true,
                       const std::string& message = "done") {
        auto& c = connection();
        EXPECT_LT(c.answered, c.sent.size());
        if (c.answered >= c.sent.size()) return "";
        auto& sent = c.sent[c.answered++];
        const std::string call = sent.request["call"].get<std::string>();
        const auto request = decodeUSBServerRequest(sent.request);
        const USBServerReply reply{ok, message, encodeStatusDocument(status).value_or("")};
        if (sent.reply) sent.reply(encodeUSBServerReply(request->call, reply));
        main->runPending();
        return call;
    }
    void answerRaw(const std::string& statusData) {
        auto& sent = connection().sent[connection().answered++];
        sent.reply(Json{{"status", statusData}});
        main->runPending();
    }
    std::vector<std::string> unanswered() {
        const auto all = connection().calls();
        return std::vector<std::string>(all.begin() + static_cast<long>(connection().answered), all.end());
    }

    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeServiceManager> manager = std::make_shared<FakeServiceManager>();
    std::vector<std::shared_ptr<ScriptedConnection>> connections;
    bool development = false;
    std::optional<std::string> packageDefinition;
    LogCapture log{true};
    std::shared_ptr<KAVROUSBServerBridge> bridge;
    std::vector<KAVROUSBServerStatus> published;
    Subscription subscription;
};

TEST_F(KAVROUSBServerBridgeTest, PersistentStartRegistersPublishesAndSendsThePolicyUntilAccepted) {
    bridge->start(true);
    EXPECT_EQ(manager->takeChanges(), (std::vector<std::string>{"register com.brenlow.kavro.usb-server"}));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].lastResult, "service=not-registered");
    EXPECT_TRUE(log.contains("[INFO] [SERVER][REGISTER] [bg] USB Server register requested status=enabled"));
    EXPECT_TRUE(log.contains("connection resumed service=com.brenlow.kavro.usb-server"));
    EXPECT_EQ(unanswered(), (std::vector<std::string>{"ping"}));

    answer(runningStatus());
    EXPECT_EQ(published.back(), runningStatus());
    EXPECT_EQ(log.count("[SERVER][STATUS]"), 1u);
    EXPECT_TRUE(log.contains(
        "running=1 version=20260825.5 pid=812 euid=0 usb=1 interface=0 bsd=- result=Not checked"));
    EXPECT_EQ(unanswered(), (std::vector<std::string>{"setLaunchAtLoginEnabled 1"}));

    // Refused: sent again with the next status reply of the 5 s timer.
    answer(runningStatus(), false, "launch policy failed: keepalive marker is a symbolic link");
    EXPECT_FALSE(bridge->didSendPolicy());
    main->advance(5.0);
    EXPECT_EQ(answer(runningStatus()), "ping");
    EXPECT_EQ(unanswered(), (std::vector<std::string>{"setLaunchAtLoginEnabled 1"}));
    answer(runningStatus());
    EXPECT_TRUE(bridge->didSendPolicy());
    main->advance(5.0);
    answer(runningStatus());
    EXPECT_TRUE(unanswered().empty());
    // Identical replies log the summary once; persistent mode never lets go.
    EXPECT_EQ(log.count("[SERVER][STATUS]"), 1u);
    main->advance(60);
    EXPECT_FALSE(connection().invalidated);
    EXPECT_EQ(connections.size(), 1u);

    bridge->disconnect();
    EXPECT_EQ(connection().calls().back(), "clientWillDisconnect");
    EXPECT_TRUE(connection().invalidated);
    EXPECT_EQ(published.back(), KAVROUSBServerStatus::offline());
    EXPECT_FALSE(bridge->hasStatusTimer());
    // After a disconnect the same summary is news again.
    bridge->start(true);
    answer(runningStatus());
    EXPECT_EQ(log.count("[SERVER][STATUS]"), 2u);
}

TEST_F(KAVROUSBServerBridgeTest, OtherBuildsAreRestartedOnceBetweenDisconnects) {
    manager->setStatus("com.brenlow.kavro.usb-server", platform::ServiceRegistrationStatus::enabled);
    bridge->start(false);
    answer(runningStatus(false, "20250101.1"));
    EXPECT_TRUE(
        log.contains("[WARN] [SERVER][UPGRADE] [bg] version mismatch running=20250101.1 "
                     "expected=20260825.5 action=restart-usb-server"));
    EXPECT_EQ(published.back(), KAVROUSBServerStatus::offline());
    EXPECT_TRUE(connection().invalidated);
    EXPECT_TRUE(unanswered().empty());  // no policy for that reply
    EXPECT_EQ(manager->takeChanges(), (std::vector<std::string>{"unregister com.brenlow.kavro.usb-server"}));
    main->advance(0.5);
    EXPECT_EQ(manager->takeChanges(), (std::vector<std::string>{"register com.brenlow.kavro.usb-server"}));
    EXPECT_TRUE(log.contains("USB Server restart requested status=enabled"));
    EXPECT_EQ(connections.size(), 1u);
    main->advance(1.0);
    ASSERT_EQ(connections.size(), 2u);
    // Still the other build: accepted this time, and the policy goes out.
    answer(runningStatus(false, "20250101.1"));
    EXPECT_EQ(unanswered(), (std::vector<std::string>{"setLaunchAtLoginEnabled 0"}));
    EXPECT_EQ(log.count("version mismatch"), 1u);

    // A service that is not running, or a document that cannot be read, is no reason to restart.
    bridge->disconnect();
    bridge->start(false);
    KAVROUSBServerStatus stopped = runningStatus(false, "20250101.1");
    stopped.running = false;
    answer(stopped);
    EXPECT_EQ(unanswered(), (std::vector<std::string>{"setLaunchAtLoginEnabled 0"}));
    bridge->disconnect();
    bridge->start(false);
    answerRaw("{not json");
    EXPECT_EQ(published.back(), KAVROUSBServerStatus::offline());
    EXPECT_EQ(unanswered(), (std::vector<std::string>{"setLaunchAtLoginEnabled 0"}));
    EXPECT_EQ(log.count("version mismatch"), 1u);
}

TEST_F(KAVROUSBServerBridgeTest, OnDemandRefreshObservesThenLetsGo) {
    struct Case {
        bool interfaceAppears;
        int pings;
        bool readyLine;
    };
    for (const Case c : {Case{true, 1, true}, Case{false, 8, false}}) {
        SCOPED_TRACE(c.interfaceAppears);
        bridge->start(false);
        answer(runningStatus());
        answer(runningStatus());  // the policy, accepted: 1.5 s until the on-demand disconnect
        bridge->requestRefresh("tray manual device reset");
        EXPECT_EQ(unanswered(), (std::vector<std::string>{"requestUSBRefreshWithReason"}));
        answer(runningStatus(c.interfaceAppears), true, "USB re-enumeration requested");
        EXPECT_TRUE(log.contains("refresh result ok=1 detail=USB re-enumeration requested"));
        int pings = 0;
        for (int step = 0; step < 8 && !log.contains("refresh interface ready"); ++step) {
            main->advance(0.5);
            for (const auto& call : unanswered()) {
                if (call == "ping") ++pings;
                answer(runningStatus(c.interfaceAppears));
            }
        }
        EXPECT_EQ(pings, c.pings);
        EXPECT_EQ(log.contains("refresh interface ready attempt=1 bsd=usb0"), c.readyLine);
        // 1.5 s after the observation ends.
        main->advance(1.4);
        EXPECT_FALSE(connection().invalidated);
        main->advance(0.1);
        EXPECT_TRUE(log.contains("on-demand XPC disconnect reason=refresh observation complete"));
        EXPECT_TRUE(connection().invalidated);
        EXPECT_EQ(connection().calls().back(), "clientWillDisconnect");
        EXPECT_EQ(published.back(), KAVROUSBServerStatus::offline());
        log.clear();
        main->advance(60);  // past the repeat suppression of the result line
    }
}

TEST_F(KAVROUSBServerBridgeTest, ALaterExchangePostponesTheOnDemandDisconnect) {
    bridge->start(false);
    answer(runningStatus());
    answer(runningStatus());
    main->advance(1.0);
    bridge->requestRefresh("again");
    answer(runningStatus(), false, "USB refresh cooldown 3s");
    main->advance(1.0);
    EXPECT_FALSE(connection().invalidated);
    main->advance(0.5);
    EXPECT_TRUE(log.contains("on-demand XPC disconnect reason=refresh failed"));
    EXPECT_TRUE(connection().invalidated);
}

TEST_F(KAVROUSBServerBridgeTest, RepeatedRefreshResultsAndDeliveryErrorsAreLoggedOncePerMinute) {
    // On demand: each failed refresh schedules the disconnect, which the next request (1 s later) cancels.
    bridge->start(false);
    answer(runningStatus());
    answer(runningStatus());
    for (int i = 0; i < 10; ++i) {
        bridge->requestRefresh("tray");
        answer(runningStatus(), false, "USB refresh cooldown 2s");
        main->advance(1.0);
    }
    EXPECT_EQ(log.count("refresh result ok=0 detail=USB refresh cooldown 2s"), 1u);
    bridge->requestRefresh("tray");
    answer(runningStatus(), false, "target absent");
    EXPECT_EQ(log.count("refresh result ok=0 detail=target absent"), 1u);

    EXPECT_EQ(connections.size(), 1u);
    connection().failSends = true;
    for (int i = 0; i < 70; ++i) {
        main->advance(1.0);
        bridge->setLaunchAtLoginEnabled(true);
        main->runPending();
    }
    EXPECT_EQ(log.count("[ERROR] [SERVER][XPC] [bg] remote proxy error=message not delivered"), 2u);
}

TEST_F(KAVROUSBServerBridgeTest, LostConnectionsPublishOfflineAndTheNextUseReconnects) {
    bridge->start(true);
    answer(runningStatus());
    answer(runningStatus());
    connection().interrupt();
    main->runPending();
    EXPECT_TRUE(log.contains("[WARN] [SERVER][XPC] [bg] connection interrupted"));
    EXPECT_EQ(published.back(), KAVROUSBServerStatus::offline());
    EXPECT_FALSE(bridge->isConnected());
    main->advance(5.0);
    ASSERT_EQ(connections.size(), 2u);
    answer(runningStatus());
    EXPECT_EQ(unanswered(), (std::vector<std::string>{"setLaunchAtLoginEnabled 1"}));
    // The late end of the first connection leaves the second alone.
    connections[0]->interrupt();
    main->runPending();
    EXPECT_TRUE(bridge->isConnected());
    EXPECT_TRUE(published.back().running);
}

TEST_F(KAVROUSBServerBridgeTest, RegistrationIsLeftToPackagesAndSkippedForDevelopment) {
    packageDefinition = "/etc/systemd/system/com.brenlow.kavro.usb-server.service";
    for (int i = 0; i < 3; ++i) {
        bridge->start(false);
        bridge->requestRefresh("again");
    }
    EXPECT_TRUE(manager->takeChanges().empty());
    EXPECT_EQ(published.front().lastResult, "package-installed root service");
    EXPECT_EQ(log.count("USB Server installed by package path=/etc/systemd/system/"
                        "com.brenlow.kavro.usb-server.service action=no-user-approval"),
              1u);

    packageDefinition.reset();
    development = true;
    published.clear();
    bridge->start(false);
    bridge->requestRefresh("again");
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(log.count("USB Server registration skipped for development bundle"), 2u);
    EXPECT_TRUE(manager->takeChanges().empty());

    development = false;
    manager->setFailing("com.brenlow.kavro.usb-server");
    bridge->requestRefresh("again");
    EXPECT_TRUE(
        log.contains("[ERROR] [SERVER][REGISTER] [bg] USB Server register failed error=Access denied"));
    EXPECT_EQ(published.back().lastResult, "service=not-registered");
}

}  // namespace
}  // namespace kavro::test
