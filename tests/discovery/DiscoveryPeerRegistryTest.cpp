#include <gtest/gtest.h>

#include "discovery/DiscoveryPeerRegistry.h"

namespace kavro::test {

namespace {

const DiscoveryAdvertisedPorts ports{6000, 5000, 7001, 5002, 5003};
const WallTime t0 = WallTime(std::chrono::seconds(1787616000));

PeerIdentity identity(std::string id, std::string name = "Peer", std::string version = "1.0",
                      bool mf444 = true) {
    return {std::move(id), std::move(name), std::move(version), mf444};
}

std::vector<std::string> ids(const DiscoveryPeerRegistry& registry) {
    std::vector<std::string> out;
    for (const auto& entry : registry.entries) out.push_back(entry.peer.id + "@" + entry.peer.ipAddress);
    return out;
}

}  // namespace

TEST(DiscoveryPeerRegistryTest, UpsertReportsOnlyRealChanges) {
    DiscoveryPeerRegistry registry;
    EXPECT_FALSE(registry.upsert(identity(""), "10.0.0.2", ports, t0, 1.0));
    EXPECT_FALSE(registry.upsert(identity("X"), "192.168.2.5", ports, t0, 1.0));
    EXPECT_TRUE(registry.entries.empty());

    EXPECT_TRUE(registry.upsert(identity("X"), "10.0.0.2", ports, t0, 1.0));
    // The same datagram again refreshes the times only.
    EXPECT_FALSE(registry.upsert(identity("X"), "10.0.0.2", ports, t0 + std::chrono::seconds(1), 2.0));
    ASSERT_EQ(registry.entries.size(), 1u);
    EXPECT_EQ(registry.entries[0].lastSeenUptime, 2.0);
    EXPECT_EQ(registry.entries[0].peer.lastSeen, t0 + std::chrono::seconds(1));

    struct Case {
        const char* what;
        PeerIdentity identity;
        DiscoveryAdvertisedPorts ports;
    };
    DiscoveryAdvertisedPorts otherPorts = ports;
    otherPorts.clipboard = 5012;
    const Case changes[] = {
        {"new version", identity("X", "Peer", "2.0"), ports},
        {"new name", identity("X", "Renamed", "2.0"), ports},
        {"another port", identity("X", "Renamed", "2.0"), otherPorts},
        {"four-tile flag", identity("X", "Renamed", "2.0", false), otherPorts},
    };
    for (const auto& c : changes) {
        EXPECT_TRUE(registry.upsert(c.identity, "10.0.0.2", c.ports, t0, 3.0)) << c.what;
    }
    EXPECT_EQ(registry.entries.size(), 1u);
}

TEST(DiscoveryPeerRegistryTest, OneEntryPerIdAndAddressReplacedInPlace) {
    DiscoveryPeerRegistry registry;
    registry.upsert(identity("X"), "10.0.0.2", ports, t0, 1.0);
    registry.upsert(identity("Y"), "10.0.0.3", ports, t0, 1.0);
    registry.upsert(identity("Z"), "10.0.0.4", ports, t0, 1.0);

    // A restart with a new id from the same address replaces the entry where it stands.
    EXPECT_TRUE(registry.upsert(identity("X2"), "10.0.0.2", ports, t0, 2.0));
    EXPECT_EQ(ids(registry), (std::vector<std::string>{"X2@10.0.0.2", "Y@10.0.0.3", "Z@10.0.0.4"}));

    // A listed id from another address takes nothing over: both stay, each refreshed by its own datagrams.
    EXPECT_TRUE(registry.upsert(identity("Z"), "10.0.0.9", ports, t0, 2.0));
    EXPECT_EQ(ids(registry),
              (std::vector<std::string>{"X2@10.0.0.2", "Y@10.0.0.3", "Z@10.0.0.4", "Z@10.0.0.9"}));
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(registry.upsert(identity("Z"), "10.0.0.4", ports, t0, 3.0 + round));
        EXPECT_FALSE(registry.upsert(identity("Z"), "10.0.0.9", ports, t0, 3.0 + round));
    }
    EXPECT_EQ(registry.entries[2].lastSeenUptime, 5.0);

    // Id Y from the first entry's address: that address's entry is replaced, so Y appears twice.
    EXPECT_TRUE(registry.upsert(identity("Y"), "10.0.0.2", ports, t0, 6.0));
    EXPECT_EQ(ids(registry),
              (std::vector<std::string>{"Y@10.0.0.2", "Y@10.0.0.3", "Z@10.0.0.4", "Z@10.0.0.9"}));
}

// A host on the link claiming many ids or many addresses cannot grow the registry past its bound.
TEST(DiscoveryPeerRegistryTest, ManyIdsOrAddressesStayWithinTheBound) {
    DiscoveryPeerRegistry registry;
    for (int i = 0; i < 1000; ++i)
        registry.upsert(identity("Spoof-" + std::to_string(i)), "10.0.0.2", ports, t0, 1.0);
    EXPECT_EQ(ids(registry), (std::vector<std::string>{"Spoof-999@10.0.0.2"}));

    for (int i = 0; i < 1000; ++i) {
        const std::string address = "10.0." + std::to_string(i / 250) + "." + std::to_string(3 + i % 250);
        const bool room = registry.hasRoomFor(address);
        EXPECT_EQ(registry.upsert(identity("Spoof-" + std::to_string(i)), address, ports, t0, 2.0), room);
    }
    ASSERT_EQ(registry.entries.size(), DiscoveryPeerRegistry::maxEntries);
    // Full: a new address is refused, a listed one is still refreshed and may change its id.
    EXPECT_FALSE(registry.hasRoomFor("10.9.9.9"));
    EXPECT_FALSE(registry.upsert(identity("Late"), "10.9.9.9", ports, t0, 3.0));
    EXPECT_TRUE(registry.hasRoomFor("10.0.0.2"));
    EXPECT_FALSE(registry.upsert(identity("Spoof-999"), "10.0.0.2", ports, t0, 3.0));
    EXPECT_EQ(registry.entries[0].lastSeenUptime, 3.0);
    EXPECT_TRUE(registry.upsert(identity("Restarted"), "10.0.0.2", ports, t0, 3.0));
    EXPECT_EQ(registry.entries.size(), DiscoveryPeerRegistry::maxEntries);
}

TEST(DiscoveryPeerRegistryTest, PeerOrderByNameThenAddress) {
    auto peer = [](std::string name, std::string ip) {
        DiscoveredPeerSnapshot p;
        p.id = name + ip;
        p.name = std::move(name);
        p.ipAddress = std::move(ip);
        return p;
    };
    const auto sorted =
        sortedPeers({peer("Mac 10", "10.0.0.1"), peer("mac 9", "10.0.0.2"), peer("", "10.0.0.5"),
                     peer("Lab", "10.0.0.10"), peer("Lab", "10.0.0.9"), peer("Zed", "10.0.0.3")});
    std::vector<std::string> order;
    for (const auto& p : sorted) order.push_back(peerLogName(p) + "@" + p.ipAddress);
    // An empty name sorts by its address, which precedes letters.
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.5@10.0.0.5", "Lab@10.0.0.9", "Lab@10.0.0.10",
                                               "mac 9@10.0.0.2", "Mac 10@10.0.0.1", "Zed@10.0.0.3"}));
}

}  // namespace kavro::test
