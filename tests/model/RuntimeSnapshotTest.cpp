#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/RuntimeSnapshot.h"

namespace kavro::test {
namespace {

DiscoveredPeerSnapshot peer(const std::string& id) {
    DiscoveredPeerSnapshot p;
    p.id = id;
    p.name = "name-" + id;
    p.ipAddress = "10.0.0." + std::to_string(id.size());
    p.version = "20260825.5";
    return p;
}

TEST(RuntimeSnapshot, InitialValues) {
    const RuntimeSnapshot& s = RuntimeSnapshot::initial();
    EXPECT_EQ(&s, &RuntimeSnapshot::initial());
    EXPECT_EQ(s.generation.rawValue, 0u);
    EXPECT_EQ(s.device, DeviceState::waitingForDevice);
    EXPECT_EQ(s.discovery, DiscoveryState::idle);
    EXPECT_EQ(s.discoveryInventory, DiscoveryInventorySnapshot::empty());
    EXPECT_FALSE(DiscoveryInventorySnapshot::empty().localInterface.has_value());
    EXPECT_EQ(s.session, SessionState::idle);
    EXPECT_EQ(s.role, SessionRole::none);
    EXPECT_EQ(s.peer, PeerSnapshot{});
    EXPECT_FALSE(s.peer.id.has_value());
    EXPECT_FALSE(s.network.interfaceName.has_value());
    EXPECT_EQ(s.network.clipboard, ChannelState::disconnected);
    EXPECT_EQ(s.video, VideoState::waiting);
    EXPECT_EQ(s.videoMetrics.targetFPS, 60);
    EXPECT_EQ(s.videoMetrics.sentFrames, 0u);
    EXPECT_EQ(s.input, InputState::disconnected);
    EXPECT_EQ(s.transfer.state, TransferState::idle);
    EXPECT_EQ(s.transfer.displayName, "等待传输");
    EXPECT_EQ(s.localDrag, LocalDragSnapshot::idle());
    EXPECT_EQ(LocalDragSnapshot::idle().phase, LocalDragPhase::idle);
    EXPECT_TRUE(LocalDragSnapshot::idle().paths.empty());
    EXPECT_EQ(s.hid, HIDState::unavailable);
    EXPECT_EQ(s.virtualScreen, VirtualScreenState::disabled);
    EXPECT_EQ(s.permission, PermissionState::unknown);
    EXPECT_EQ(s.diagnostics.health, "BOOT");
    EXPECT_EQ(s.diagnostics.lastReportReason, "startup");
    EXPECT_EQ(s.diagnostics.lastWarning, "-");
    EXPECT_EQ(s.diagnostics.summary(), "BOOT U:0s R:0");
    EXPECT_FALSE(s.remoteDesktopLocked);
    EXPECT_EQ(s.message, "等待设备插入");
}

TEST(RuntimeSnapshot, SelectedPeer) {
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        std::optional<std::string> selection;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"names the second of three", {"a", "bb", "ccc"}, "bb", "bb"},
        {"names an unlisted id", {"a", "bb", "ccc"}, "zz", "a"},
        {"no selection", {"a", "bb"}, std::nullopt, "a"},
        {"empty id selection is still an id", {"a", ""}, "", ""},
        {"no peers", {}, "a", std::nullopt},
        {"no peers, no selection", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        DiscoveryInventorySnapshot inventory;
        for (const auto& id : c.listed) inventory.peers.push_back(peer(id));
        inventory.selectedPeerID = c.selection;
        auto selected = inventory.selectedPeer();
        ASSERT_EQ(selected.has_value(), c.expected.has_value()) << c.name;
        if (selected) {
            EXPECT_EQ(selected->id, *c.expected) << c.name;
            EXPECT_EQ(*selected, peer(*c.expected)) << c.name;
        }
    }
}

TEST(RuntimeSnapshot, FirstListedPeerWinsAmongEqualIDs) {
    DiscoveryInventorySnapshot inventory;
    inventory.peers = {peer("a"), peer("b"), peer("b")};
    inventory.peers[2].ipAddress = "10.9.9.9";
    inventory.selectedPeerID = "b";
    EXPECT_EQ(inventory.selectedPeer()->ipAddress, inventory.peers[1].ipAddress);
}

TEST(RuntimeSnapshot, HealthSummary) {
    struct Case {
        const char* health;
        int64_t uptime;
        uint64_t reports;
        int64_t warnings;
        const char* expected;
    };
    const Case cases[] = {
        {"OK", 95, 4, 0, "OK U:95s R:4"},
        {"WARN", 95, 4, 2, "WARN W:2 U:95s"},
        {"WARN", 3, 1, 1, "WARN W:1 U:3s"},
        {"OK", 95, 4, -1, "OK U:95s R:4"},
    };
    for (const auto& c : cases) {
        DiagnosticsSnapshot d;
        d.health = c.health;
        d.uptimeSeconds = c.uptime;
        d.reportCount = c.reports;
        d.activeWarningCount = c.warnings;
        EXPECT_EQ(d.summary(), c.expected);
    }
}

TEST(RuntimeSnapshot, EqualityCoversNestedFields) {
    struct Case {
        const char* name;
        std::function<void(RuntimeSnapshot&)> change;
    };
    const Case cases[] = {
        {"diagnostics lastWarning", [](RuntimeSnapshot& s) { s.diagnostics.lastWarning = "x"; }},
        {"listed peer lastSeen",
         [](RuntimeSnapshot& s) { s.discoveryInventory.peers[0].lastSeen += std::chrono::milliseconds(1); }},
        {"listed peer port", [](RuntimeSnapshot& s) { s.discoveryInventory.peers[0].ports.control = 5004; }},
        {"interface index",
         [](RuntimeSnapshot& s) { s.discoveryInventory.localInterface->interfaceIndex = 9; }},
        {"absent versus empty peer id", [](RuntimeSnapshot& s) { s.peer.id = ""; }},
        {"video metrics last field", [](RuntimeSnapshot& s) { s.videoMetrics.desktopHeight = 1; }},
        {"drag path", [](RuntimeSnapshot& s) { s.localDrag.paths.push_back("/tmp/a"); }},
        {"last field", [](RuntimeSnapshot& s) { s.message = "x"; }},
    };
    RuntimeSnapshot base;
    base.discoveryInventory.peers = {peer("a")};
    base.discoveryInventory.localInterface =
        LocalNetworkInterfaceSnapshot{"kv0", "Kavro", "10.0.0.1", "255.0.0.0", 4};
    EXPECT_EQ(base, RuntimeSnapshot(base));
    for (const auto& c : cases) {
        RuntimeSnapshot changed = base;
        c.change(changed);
        EXPECT_NE(changed, base) << c.name;
    }
}

TEST(RuntimeSnapshot, NaNRateMakesAValueUnequalToItsCopy) {
    RuntimeSnapshot s;
    s.videoMetrics.receiveFPS = std::numeric_limits<double>::quiet_NaN();
    const RuntimeSnapshot copy = s;
    EXPECT_NE(copy.videoMetrics, s.videoMetrics);
    EXPECT_NE(copy, s);

    RuntimeSnapshot zero, negativeZero;
    negativeZero.videoMetrics.sendFPS = -0.0;
    EXPECT_EQ(zero, negativeZero);  // compared as floats, not bytes
}

}  // namespace
}  // namespace kavro::test
