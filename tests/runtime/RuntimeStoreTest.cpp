#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/RuntimeStore.h"
#include "support/LogCapture.h"

namespace kavro::test {
namespace {

DiscoveredPeerSnapshot listedPeer(const std::string& id) {
    DiscoveredPeerSnapshot peer;
    peer.id = id;
    peer.name = "Mac " + id;
    peer.ipAddress = "10.0.0." + std::to_string(static_cast<unsigned char>(id.front()));
    peer.version = "20260825.5";
    peer.supportsMF444 = true;
    return peer;
}

PeerSnapshot shownPeer(const DiscoveredPeerSnapshot& peer) {
    return PeerSnapshot{peer.id, peer.name, peer.ipAddress, peer.version};
}

LocalNetworkInterfaceSnapshot linkInterface() {
    return {"kvlink0", "Kavro Link", "10.0.0.2", "255.255.255.0", 7};
}

DiscoveryInventorySnapshot inventory(bool withInterface, const std::vector<std::string>& peerIDs,
                                     std::optional<std::string> lastError = std::nullopt,
                                     std::optional<std::string> selection = std::nullopt) {
    DiscoveryInventorySnapshot result;
    if (withInterface) result.localInterface = linkInterface();
    for (const auto& id : peerIDs) result.peers.push_back(listedPeer(id));
    result.lastError = std::move(lastError);
    result.selectedPeerID = std::move(selection);
    return result;
}

// A snapshot in mid-life: an older link, a shown peer, a live video channel.
RuntimeSnapshot presetSnapshot(SessionState session) {
    RuntimeSnapshot s;
    s.generation = SessionGeneration(7);
    s.session = session;
    s.role = SessionRole::controller;
    s.message = "before";
    s.peer = PeerSnapshot{"old", "Old Mac", "10.0.0.99", "1"};
    s.network.interfaceName = "old0";
    s.network.interfaceDisplayName = "Old";
    s.network.localIPAddress = "10.0.0.98";
    s.network.subnetMask = "255.0.0.0";
    s.network.video = ChannelState::connected;
    return s;
}

// Records every notice in order; the will-change notice sees the snapshot before the change.
struct Recorder {
    explicit Recorder(RuntimeStore& store) {
        will = store.willChange().subscribe([this, &store] {
            events.push_back('w');
            before.push_back(store.snapshot());
        });
        did = store.snapshotChanged().subscribe([this](const RuntimeSnapshot& s) {
            events.push_back('d');
            after.push_back(s);
        });
    }
    // Number of changes; each must be a will-change notice followed by a value.
    size_t changes() const {
        for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], i % 2 == 0 ? 'w' : 'd') << events;
        return after.size();
    }

    std::string events;
    std::vector<RuntimeSnapshot> before;
    std::vector<RuntimeSnapshot> after;
    Subscription will;
    Subscription did;
};

class RuntimeStoreTest : public ::testing::Test {
  protected:
    LogCapture log;
    RuntimeStore store;
};

TEST_F(RuntimeStoreTest, DiscoveryInventoryDerivesStateAndTouchesTheSessionOnlyWhenSettled) {
    struct Case {
        const char* name;
        SessionState session;
        DiscoveryInventorySnapshot inventory;
        DeviceState device;
        DiscoveryState discovery;
        SessionState expectedSession;
        std::string message;
        std::optional<std::string> peerID;  // the shown peer's id, absent when none
        bool linkTexts;
    };
    const Case cases[] = {
        {"two peers while idle", SessionState::idle, inventory(true, {"a", "b"}), DeviceState::ready,
         DiscoveryState::peerFound, SessionState::peerFound, "Discovered 2 remote device(s).", "a", true},
        {"two peers while connected", SessionState::connectedController, inventory(true, {"a", "b"}),
         DeviceState::ready, DiscoveryState::peerFound, SessionState::connectedController, "before", "old",
         true},
        {"no peers with an error while idle", SessionState::idle, inventory(true, {}, "bind failed"),
         DeviceState::ready, DiscoveryState::error, SessionState::discovering, "bind failed", std::nullopt,
         true},
        {"no peers in the error state", SessionState::error, inventory(true, {}), DeviceState::ready,
         DiscoveryState::running, SessionState::discovering, "Discovery running. Waiting for remote device.",
         std::nullopt, true},
        {"no interface while a peer was found", SessionState::peerFound, inventory(false, {}),
         DeviceState::waitingForDevice, DiscoveryState::idle, SessionState::idle, "等待设备插入",
         std::nullopt, false},
        {"no interface with an error while discovering", SessionState::discovering,
         inventory(false, {}, "no link"), DeviceState::error, DiscoveryState::error, SessionState::idle,
         "no link", std::nullopt, false},
        {"no interface while reconnecting", SessionState::reconnecting, inventory(false, {}),
         DeviceState::waitingForDevice, DiscoveryState::idle, SessionState::reconnecting, "before", "old",
         false},
        {"peers but no interface while idle", SessionState::idle, inventory(false, {"b", "a"}),
         DeviceState::waitingForDevice, DiscoveryState::idle, SessionState::idle, "等待设备插入", "b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.setSnapshot(presetSnapshot(c.session));
        store.applyDiscoveryInventory(c.inventory);
        const RuntimeSnapshot& s = store.snapshot();
        EXPECT_EQ(s.discoveryInventory.peers, c.inventory.peers);
        EXPECT_EQ(s.discoveryInventory.localInterface, c.inventory.localInterface);
        EXPECT_EQ(s.discoveryInventory.lastError, c.inventory.lastError);
        EXPECT_EQ(s.device, c.device);
        EXPECT_EQ(s.discovery, c.discovery);
        EXPECT_EQ(s.session, c.expectedSession);
        EXPECT_EQ(s.role, SessionRole::controller);
        EXPECT_EQ(s.message, c.message);
        PeerSnapshot expectedPeer;
        if (c.peerID == "old") {
            expectedPeer = presetSnapshot(c.session).peer;
        } else if (c.peerID) {
            expectedPeer = shownPeer(listedPeer(*c.peerID));
        }
        EXPECT_EQ(s.peer, expectedPeer);
        if (c.linkTexts) {
            EXPECT_EQ(s.network.interfaceName, "kvlink0");
            EXPECT_EQ(s.network.interfaceDisplayName, "Kavro Link");
            EXPECT_EQ(s.network.localIPAddress, "10.0.0.2");
            EXPECT_EQ(s.network.subnetMask, "255.255.255.0");
        } else {
            EXPECT_FALSE(s.network.interfaceName || s.network.interfaceDisplayName ||
                         s.network.localIPAddress || s.network.subnetMask);
        }
        EXPECT_EQ(s.network.video, ChannelState::connected);
        EXPECT_EQ(s.generation, SessionGeneration(7));
    }
    EXPECT_TRUE(log.messages("RUNTIME").empty());
}

TEST_F(RuntimeStoreTest, DiscoveryResultsReachSessionMessageAndPeerOnlyInSettledStates) {
    for (size_t i = 0; i < EnumTraits<SessionState>::rawValues.size(); ++i) {
        const auto state = static_cast<SessionState>(i);
        SCOPED_TRACE(rawValue(state));
        store.setSnapshot(presetSnapshot(state));
        store.applyDiscoveryInventory(inventory(true, {"a"}));
        const bool settled = state == SessionState::idle || state == SessionState::discovering ||
                             state == SessionState::peerFound || state == SessionState::error;
        EXPECT_EQ(store.snapshot().session, settled ? SessionState::peerFound : state);
        EXPECT_EQ(store.snapshot().message, settled ? "Discovered 1 remote device(s)." : "before");
        EXPECT_EQ(store.snapshot().peer.id, settled ? "a" : "old");
        EXPECT_EQ(store.snapshot().discovery, DiscoveryState::peerFound);
    }
}

TEST_F(RuntimeStoreTest, InventorySelectionKeepsTheUsersChoiceWhileItsPeerIsListed) {
    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::vector<std::string> peers;
        std::optional<std::string> offered;
        std::optional<std::string> selection;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"choice still listed", "b", {"a", "b"}, std::nullopt, "b", "b"},
        {"choice gone", "b", {"a", "c"}, std::nullopt, "a", "a"},
        {"choice gone, inventory selects", "b", {"a", "c"}, "c", "c", "c"},
        {"listed choice beats the inventory's", "b", {"a", "b"}, "c", "b", "b"},
        {"no choice, inventory selects", std::nullopt, {"a", "c"}, "c", "c", "c"},
        {"inventory selects an unlisted id", std::nullopt, {"a"}, "zz", "zz", "a"},
        {"no peers left", "b", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeSnapshot preset = presetSnapshot(SessionState::idle);
        preset.discoveryInventory = inventory(true, {"a", "b", "c"}, std::nullopt, c.current);
        store.setSnapshot(preset);
        store.applyDiscoveryInventory(inventory(true, c.peers, std::nullopt, c.offered));
        EXPECT_EQ(store.snapshot().discoveryInventory.selectedPeerID, c.selection);
        EXPECT_EQ(store.snapshot().peer.id, c.shown);
    }
}

TEST_F(RuntimeStoreTest, SelectPeer) {
    struct Case {
        const char* name;
        std::vector<std::string> peers;
        SessionState session;
        std::optional<std::string> id;
        std::optional<std::string> selection;
        std::optional<std::string> shown;
        size_t changes;
    };
    // Each case starts with "c" selected and shown.
    const Case cases[] = {
        {"listed id while idle", {"a", "b", "c"}, SessionState::idle, "b", "b", "b", 2},
        {"unlisted id", {"a", "b", "c"}, SessionState::idle, "zz", "c", "c", 0},
        {"none selects the first", {"a", "b", "c"}, SessionState::peerFound, std::nullopt, "a", "a", 2},
        {"listed id during a session", {"a", "b", "c"}, SessionState::connectedController, "b", "b", "c", 1},
        {"id with no peers listed", {}, SessionState::idle, "c", "c", "c", 0},
        {"none with no peers listed", {}, SessionState::idle, std::nullopt, std::nullopt, std::nullopt, 2},
    };
    const std::function<void(RuntimeStore&, std::optional<std::string>)> routes[] = {
        [](RuntimeStore& s, std::optional<std::string> id) { s.selectPeer(std::move(id)); },
        [](RuntimeStore& s, std::optional<std::string> id) {
            s.apply(RuntimeUpdate::selectedPeer(std::move(id)));
        },
    };
    for (const auto& route : routes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            RuntimeSnapshot preset = presetSnapshot(c.session);
            preset.discoveryInventory = inventory(true, c.peers);
            preset.discoveryInventory.selectedPeerID = "c";
            preset.peer = shownPeer(listedPeer("c"));
            store.setSnapshot(preset);
            Recorder recorder(store);
            route(store, c.id);
            EXPECT_EQ(recorder.changes(), c.changes);
            EXPECT_EQ(store.snapshot().discoveryInventory.selectedPeerID, c.selection);
            EXPECT_EQ(store.snapshot().peer.id, c.shown);
            if (c.changes == 0) {
                EXPECT_EQ(store.snapshot(), preset);
            }
        }
    }
}

TEST_F(RuntimeStoreTest, EveryAssignedFieldNotifiesOnceEvenWhenUnchanged) {
    struct Case {
        const char* name;
        SessionState session;
        std::function<void(RuntimeStore&)> operation;
        size_t changes;
    };
    const Case cases[] = {
        {"one field, same value", SessionState::idle,
         [](RuntimeStore& s) { s.set(&RuntimeSnapshot::video, s.snapshot().video); }, 1},
        {"part of a field", SessionState::idle,
         [](RuntimeStore& s) { s.mutate([](RuntimeSnapshot& x) { x.videoMetrics.sentFrames += 1; }); }, 1},
        {"whole snapshot", SessionState::idle, [](RuntimeStore& s) { s.setSnapshot(s.snapshot()); }, 1},
        {"session with role", SessionState::idle,
         [](RuntimeStore& s) {
             s.apply(RuntimeUpdate::session(SessionState::idle, SessionRole::controller));
         },
         2},
        {"repeated message", SessionState::idle,
         [](RuntimeStore& s) { s.apply(RuntimeUpdate::message("before")); }, 1},
        {"equal network", SessionState::idle,
         [](RuntimeStore& s) { s.apply(RuntimeUpdate::network(s.snapshot().network)); }, 1},
        {"peer", SessionState::idle, [](RuntimeStore& s) { s.apply(RuntimeUpdate::peer({})); }, 1},
        {"same virtual screen", SessionState::idle,
         [](RuntimeStore& s) { s.apply(RuntimeUpdate::virtualScreen(VirtualScreenState::disabled)); }, 1},
        {"reset", SessionState::idle, [](RuntimeStore& s) { s.apply(RuntimeUpdate::reset()); }, 1},
        // inventory, device, four link texts, discovery, session, message, peer
        {"inventory with peers, settled", SessionState::idle,
         [](RuntimeStore& s) { s.applyDiscoveryInventory(inventory(true, {"a"})); }, 10},
        {"inventory with peers, in a session", SessionState::connectedControlled,
         [](RuntimeStore& s) { s.apply(RuntimeUpdate::discoveryInventory(inventory(true, {"a"}))); }, 7},
        {"inventory without interface, settled", SessionState::error,
         [](RuntimeStore& s) { s.applyDiscoveryInventory(inventory(false, {})); }, 10},
        {"inventory without interface, in a session", SessionState::disconnecting,
         [](RuntimeStore& s) { s.applyDiscoveryInventory(inventory(false, {})); }, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.setSnapshot(presetSnapshot(c.session));
        Recorder recorder(store);
        c.operation(store);
        EXPECT_EQ(recorder.changes(), c.changes);
        ASSERT_FALSE(recorder.after.empty());
        EXPECT_EQ(recorder.after.back(), store.snapshot());
    }
}

TEST_F(RuntimeStoreTest, ObserversSeeEachStepOfAnOperation) {
    Recorder recorder(store);
    store.apply(RuntimeUpdate::session(SessionState::connectedController, SessionRole::controller));

    ASSERT_EQ(recorder.changes(), 2u);
    EXPECT_EQ(recorder.before[0].session, SessionState::idle);
    EXPECT_EQ(recorder.after[0].session, SessionState::connectedController);
    EXPECT_EQ(recorder.after[0].role, SessionRole::none);  // the role is not assigned yet
    EXPECT_EQ(recorder.before[1].role, SessionRole::none);
    EXPECT_EQ(recorder.after[1].role, SessionRole::controller);

    // A copy taken earlier never changes with the store.
    const RuntimeSnapshot copy = recorder.after[0];
    store.apply(RuntimeUpdate::message("later"));
    EXPECT_EQ(copy.message, "等待设备插入");
    EXPECT_EQ(recorder.after.back().message, "later");

    // An ended subscription hears nothing more.
    recorder.did.cancel();
    recorder.will.cancel();
    store.set(&RuntimeSnapshot::remoteDesktopLocked, true);
    EXPECT_EQ(recorder.events, "wdwdwd");
}

TEST_F(RuntimeStoreTest, UpdatesWriteTheirRuntimeLines) {
    RuntimeSnapshot preset = presetSnapshot(SessionState::connectedController);
    preset.role = SessionRole::none;
    preset.peer = PeerSnapshot{"p1", "", "10.0.0.9", std::nullopt};
    preset.network = NetworkSnapshot{"kv0",
                                     std::nullopt,
                                     std::nullopt,
                                     "255.255.255.0",
                                     ChannelState::connected,
                                     ChannelState::connecting,
                                     ChannelState::disconnected,
                                     ChannelState::disconnected,
                                     ChannelState::error};
    NetworkSnapshot otherMask = preset.network;
    otherMask.subnetMask = "255.255.0.0";
    NetworkSnapshot up = preset.network;
    up.localIPAddress = "10.0.0.2";
    up.video = ChannelState::connected;

    struct Case {
        const char* name;
        RuntimeUpdate update;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"same session and role",
         RuntimeUpdate::session(SessionState::connectedController, SessionRole::none),
         {}},
        {"only the role changes",
         RuntimeUpdate::session(SessionState::connectedController, SessionRole::controller),
         {"session CONNECTED_CONTROLLER/NONE -> CONNECTED_CONTROLLER/CONTROLLER generation=7"}},
        {"only the state changes",
         RuntimeUpdate::session(SessionState::idle, SessionRole::none),
         {"session CONNECTED_CONTROLLER/NONE -> IDLE/NONE generation=7"}},
        {"same peer", RuntimeUpdate::peer(preset.peer), {"peer id=p1 name= ip=10.0.0.9 version=-"}},
        {"no peer", RuntimeUpdate::peer({}), {"peer id=- name=- ip=- version=-"}},
        {"equal network", RuntimeUpdate::network(preset.network), {}},
        {"network differing in an unlisted text",
         RuntimeUpdate::network(otherMask),
         {"network if=kv0 ip=- control=connected video=connecting input=disconnected audio=disconnected "
          "clip=error"}},
        {"network coming up",
         RuntimeUpdate::network(up),
         {"network if=kv0 ip=10.0.0.2 control=connected video=connected input=disconnected "
          "audio=disconnected "
          "clip=error"}},
        {"same virtual screen", RuntimeUpdate::virtualScreen(VirtualScreenState::disabled), {}},
        {"virtual screen up",
         RuntimeUpdate::virtualScreen(VirtualScreenState::up),
         {"virtual_screen disabled -> up"}},
        {"same message", RuntimeUpdate::message("before"), {}},
        {"new message", RuntimeUpdate::message("Peer lost"), {"message=Peer lost"}},
        {"empty message", RuntimeUpdate::message(""), {"message="}},
        {"reset", RuntimeUpdate::reset(), {}},
        {"device", RuntimeUpdate::device(DeviceState::removed), {}},
        {"diagnostics", RuntimeUpdate::diagnostics({}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.setSnapshot(preset);
        log.clear();
        store.apply(c.update);
        EXPECT_EQ(log.messages("RUNTIME", "INFO"), c.lines);
        EXPECT_EQ(log.messages("RUNTIME").size(), c.lines.size());
    }
}

TEST_F(RuntimeStoreTest, UpdatesAssignTheirFieldAndResetRestoresTheInitialSnapshot) {
    VideoMetricsSnapshot metrics;
    metrics.sentFrames = 42;
    metrics.sendFPS = 29.5;
    TransferSnapshot transfer{TransferState::transferring, "a.txt", 10, 100};
    LocalDragSnapshot drag;
    drag.active = true;
    drag.phase = LocalDragPhase::waitingAck;
    drag.paths = {"/tmp/a"};
    DiagnosticsSnapshot diagnostics;
    diagnostics.health = "OK";
    diagnostics.reportCount = 3;

    const RuntimeUpdate updates[] = {
        RuntimeUpdate::device(DeviceState::removed),
        RuntimeUpdate::discovery(DiscoveryState::running),
        RuntimeUpdate::video(VideoState::receiving),
        RuntimeUpdate::videoMetrics(metrics),
        RuntimeUpdate::input(InputState::hid),
        RuntimeUpdate::audio(AudioState::sending),
        RuntimeUpdate::clipboard(ClipboardState::ready),
        RuntimeUpdate::transfer(transfer),
        RuntimeUpdate::localDrag(drag),
        RuntimeUpdate::hid(HIDState::active),
        RuntimeUpdate::permission(PermissionState::denied),
        RuntimeUpdate::diagnostics(diagnostics),
        RuntimeUpdate::remoteDesktopLocked(true),
    };
    store.set(&RuntimeSnapshot::generation, SessionGeneration(5));
    for (const auto& update : updates) store.apply(update);

    RuntimeSnapshot expected = RuntimeSnapshot::initial();
    expected.generation = SessionGeneration(5);
    expected.device = DeviceState::removed;
    expected.discovery = DiscoveryState::running;
    expected.video = VideoState::receiving;
    expected.videoMetrics = metrics;
    expected.input = InputState::hid;
    expected.audio = AudioState::sending;
    expected.clipboard = ClipboardState::ready;
    expected.transfer = transfer;
    expected.localDrag = drag;
    expected.hid = HIDState::active;
    expected.permission = PermissionState::denied;
    expected.diagnostics = diagnostics;
    expected.remoteDesktopLocked = true;
    EXPECT_EQ(store.snapshot(), expected);

    store.apply(RuntimeUpdate::message("elsewhere"));
    store.apply(RuntimeUpdate::reset());
    EXPECT_EQ(store.snapshot(), RuntimeSnapshot::initial());
    EXPECT_EQ(store.snapshot().generation, SessionGeneration(0));
    EXPECT_EQ(store.snapshot().message, "等待设备插入");
}

}  // namespace
}  // namespace kavro::test
