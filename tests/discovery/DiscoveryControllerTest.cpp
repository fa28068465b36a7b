#include <gtest/gtest.h>

#include "discovery/ControlListenerReadyAddress.h"
#include "discovery/DiscoveryController.h"
#include "model/LinkPorts.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeNetworkInterfaceProvider.h"
#include "support/fakes/FakeSocketCalls.h"

namespace kavro::test {

namespace {

DiscoveredPeerSnapshot peer(std::string id, std::string name, std::string ip) {
    DiscoveredPeerSnapshot p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.ipAddress = std::move(ip);
    p.version = "3.1";
    return p;
}

const LocalNetworkInterfaceSnapshot linkSnapshot{"usb0", "cdc_ether (USB)", "10.0.0.1", "255.255.255.0", 9};
const NetworkInterfaceCandidate link{"usb0",     "cdc_ether (USB)",
                                     "10.0.0.1", "255.255.255.0",
                                     9,          NetworkInterfaceKind::ethernet,
                                     true,       true,
                                     false,      false};

class DiscoveryControllerTest : public testing::Test {
  protected:
    DiscoveryControllerTest() {
        setControlListenerReadyAddress(std::nullopt);
        DiscoveryServiceDependencies dependencies;
        dependencies.queue = serviceQueue;
        dependencies.interfaceProvider = provider;
        dependencies.sockets = sockets;
        dependencies.saveInterface = [](const NetworkInterfaceCandidate&) {};
        controller = DiscoveryController::create(
            store, {"ROVU-MAC-Studio-1", "Studio", "20260825.5", true},
            [this](const DiscoveryControlMessage& message, const std::string& source) {
                controls.emplace_back(std::string(message.verb()), source);
            },
            [this](const std::optional<LocalNetworkInterfaceSnapshot>& i) { interfaces.push_back(i); },
            [this](const DiscoveredPeerSnapshot& p) { lost.push_back(p.id + "@" + p.ipAddress); },
            dependencies);
    }

    LogCapture log;
    ScopedManualMainExecutor main;
    std::shared_ptr<ManualExecutor> serviceQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeSocketCalls> sockets = std::make_shared<FakeSocketCalls>();
    std::shared_ptr<FakeNetworkInterfaceProvider> provider = std::make_shared<FakeNetworkInterfaceProvider>();
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::vector<std::pair<std::string, std::string>> controls;
    std::vector<std::optional<LocalNetworkInterfaceSnapshot>> interfaces;
    std::vector<std::string> lost;
    std::shared_ptr<DiscoveryController> controller;
};

}  // namespace

TEST_F(DiscoveryControllerTest, LostPeersInventoryAndLogLines) {
    const auto a = peer("A", "Alpha", "10.0.0.2");
    const auto b = peer("B", "", "10.0.0.7");
    struct Step {
        DiscoveryServiceState state;
        std::vector<std::string> lost;
        const char* line;
    };
    const Step steps[] = {
        {{std::nullopt, {}, std::nullopt}, {}, "inventory interface=- peers=0 [] error=-"},
        {{linkSnapshot, {a, b}, std::nullopt},
         {},
         "inventory interface=usb0 10.0.0.1/255.255.255.0 peers=2 "
         "[Alpha@10.0.0.2,10.0.0.7@10.0.0.7] error=-"},
        {{linkSnapshot, {b}, std::nullopt},
         {"A@10.0.0.2"},
         "inventory interface=usb0 10.0.0.1/255.255.255.0 peers=1 "
         "[10.0.0.7@10.0.0.7] error=-"},
        {{linkSnapshot, {b}, std::nullopt},
         {"A@10.0.0.2"},
         "inventory interface=usb0 10.0.0.1/255.255.255.0 peers=1 "
         "[10.0.0.7@10.0.0.7] error=-"},
        // The same address under a new id: the old id is lost.
        {{linkSnapshot, {peer("B2", "", "10.0.0.7")}, "bind failed"},
         {"A@10.0.0.2", "B@10.0.0.7"},
         "inventory interface=usb0 10.0.0.1/255.255.255.0 peers=1 [10.0.0.7@10.0.0.7] error=bind failed"},
        // One id from two addresses is two peers; the one that goes is lost, though its id stays.
        {{linkSnapshot, {peer("B2", "", "10.0.0.7"), peer("B2", "", "10.0.0.8")}, std::nullopt},
         {"A@10.0.0.2", "B@10.0.0.7"},
         "inventory interface=usb0 10.0.0.1/255.255.255.0 peers=2 [10.0.0.7@10.0.0.7,10.0.0.8@10.0.0.8] "
         "error=-"},
        {{linkSnapshot, {peer("B2", "", "10.0.0.8")}, std::nullopt},
         {"A@10.0.0.2", "B@10.0.0.7", "B2@10.0.0.7"},
         "inventory interface=usb0 10.0.0.1/255.255.255.0 peers=1 [10.0.0.8@10.0.0.8] error=-"},
    };
    size_t applied = 0;
    for (const auto& step : steps) {
        controller->apply(step.state);
        applied += 1;
        EXPECT_EQ(lost, step.lost) << step.line;
        EXPECT_EQ(log.messages("DISCOVERY").back(), step.line);
        EXPECT_EQ(interfaces.size(), applied);  // every state, changed or not
        EXPECT_EQ(interfaces.back(), step.state.localInterface);
        EXPECT_EQ(store->snapshot().discoveryInventory.peers, step.state.peers);
        EXPECT_EQ(store->snapshot().discoveryInventory.lastError, step.state.lastError);
    }
}

TEST_F(DiscoveryControllerTest, StartAndStopOnceEach) {
    provider->set({});
    controller->stop();  // before any start: nothing
    EXPECT_TRUE(interfaces.empty());
    controller->start();
    auto service = controller->service();
    controller->start();
    EXPECT_EQ(controller->service(), service);
    serviceQueue->runPending();
    main->runPending();
    EXPECT_EQ(provider->calls(), 1);

    controller->apply(
        {linkSnapshot, {peer("A", "Alpha", "10.0.0.2"), peer("B", "Beta", "10.0.0.3")}, std::nullopt});
    ASSERT_EQ(store->snapshot().discoveryInventory.peers.size(), 2u);
    interfaces.clear();
    controller->stop();
    EXPECT_FALSE(controller->service());
    EXPECT_EQ(interfaces, (std::vector<std::optional<LocalNetworkInterfaceSnapshot>>{std::nullopt}));
    EXPECT_TRUE(lost.empty());
    // The service's final empty state arrives afterwards and clears the inventory.
    main->runPending();
    EXPECT_TRUE(lost.empty());
    EXPECT_TRUE(store->snapshot().discoveryInventory.peers.empty());
    EXPECT_EQ(interfaces.size(), 2u);
    controller->stop();
    EXPECT_EQ(interfaces.size(), 2u);

    // A restart builds a fresh service.
    controller->start();
    EXPECT_NE(controller->service(), service);
}

TEST_F(DiscoveryControllerTest, ServiceStatesAndFallbackMessagesReachTheMainThread) {
    provider->set({link});
    setControlListenerReadyAddress("10.0.0.1");
    controller->start();
    serviceQueue->runPending();
    EXPECT_TRUE(interfaces.empty());  // not before the main thread runs
    main->runPending();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces.back(), linkSnapshot);

    const PeerIdentity bench{"ROVU-WIN-Bench-1", "Bench", "3.1", false};
    sockets->deliverDatagram(
        38999,
        DiscoveryControlMessage{DiscoveryControlMessage::Discover{bench, ports::advertised}}.encodedText(),
        "10.0.0.2", 9);
    sockets->deliverDatagram(
        38999, DiscoveryControlMessage{DiscoveryControlMessage::ControlStop{bench}}.encodedText(), "10.0.0.2",
        9);
    serviceQueue->runPending();
    main->runPending();
    ASSERT_EQ(store->snapshot().discoveryInventory.peers.size(), 1u);
    EXPECT_EQ(controls,
              (std::vector<std::pair<std::string, std::string>>{{"ROVU_CONTROL_STOP", "10.0.0.2"}}));

    // Work posted for a controller that is gone is dropped.
    sockets->deliverDatagram(
        38999, DiscoveryControlMessage{DiscoveryControlMessage::Ping{bench}}.encodedText(), "10.0.0.2", 9);
    serviceQueue->runPending();
    auto service = controller->service();
    controller.reset();
    main->runPending();
    EXPECT_EQ(controls.size(), 1u);
    service->stop();
    setControlListenerReadyAddress(std::nullopt);
}

// A restart, as after a wake, never says the link interface is gone while the new service finds it
// again (the old service's last, empty state is dropped with the rest of what it had on its way),
// so a session on it goes on; an interface gone by then is reported by the new service itself. A
// restart of stopped discovery is a start.
TEST_F(DiscoveryControllerTest, RestartReportsTheInterfaceAsTheNewServiceFindsIt) {
    using Interfaces = std::vector<std::optional<LocalNetworkInterfaceSnapshot>>;
    provider->set({link});
    setControlListenerReadyAddress("10.0.0.1");
    const auto settle = [&] {
        serviceQueue->runPending();
        main->runPending();
    };
    controller->restart();
    settle();
    ASSERT_TRUE(controller->isStarted());
    EXPECT_EQ(interfaces, Interfaces{linkSnapshot});
    const PeerIdentity bench{"ROVU-WIN-Bench-1", "Bench", "3.1", false};
    const std::string discover =
        DiscoveryControlMessage{DiscoveryControlMessage::Discover{bench, ports::advertised}}.encodedText();
    sockets->deliverDatagram(38999, discover, "10.0.0.2", 9);
    settle();
    ASSERT_EQ(store->snapshot().discoveryInventory.peers.size(), 1u);

    const auto first = controller->service();
    interfaces.clear();
    controller->restart();
    EXPECT_NE(controller->service(), first);
    settle();
    EXPECT_EQ(interfaces, Interfaces{linkSnapshot});
    EXPECT_TRUE(lost.empty());
    // The peer is found again by the new service.
    sockets->deliverDatagram(38999, discover, "10.0.0.2", 9);
    settle();
    EXPECT_EQ(store->snapshot().discoveryInventory.peers.size(), 1u);

    // Gone during the wake: the new service says so.
    provider->set({});
    interfaces.clear();
    controller->restart();
    settle();
    EXPECT_EQ(interfaces, Interfaces{std::nullopt});
    EXPECT_TRUE(lost.empty());
    controller->stop();
    setControlListenerReadyAddress(std::nullopt);
}

}  // namespace kavro::test
