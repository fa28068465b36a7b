#include <gtest/gtest.h>

#include <cerrno>

#include "discovery/LinkInterfaceChoice.h"
#include "support/LogCapture.h"
#include "support/fakes/FakeNetworkInterfaceProvider.h"

namespace kavro::test {

namespace {

using Kind = NetworkInterfaceKind;

NetworkInterfaceCandidate candidate(std::string name, std::string ip, uint32_t index, Kind kind,
                                    std::string display = "") {
    NetworkInterfaceCandidate c;
    c.name = std::move(name);
    c.displayName = display.empty() ? c.name : std::move(display);
    c.ipAddress = std::move(ip);
    c.subnetMask = "255.255.255.0";
    c.interfaceIndex = index;
    c.kind = kind;
    c.isUp = true;
    c.isRunning = true;
    return c;
}

}  // namespace

TEST(LinkInterfaceChoiceTest, EligibilityRejectsEachFailingRule) {
    const auto good = candidate("en7", "10.0.0.1", 7, Kind::ethernet);
    struct Case {
        const char* what;
        std::function<void(NetworkInterfaceCandidate&)> change;
        bool eligible;
    };
    const Case cases[] = {
        {"plain ethernet in 10.*", [](auto&) {}, true},
        {"kind other passes", [](auto& c) { c.kind = Kind::other; }, true},
        {"down", [](auto& c) { c.isUp = false; }, false},
        {"up but not running", [](auto& c) { c.isRunning = false; }, false},
        {"loopback flag", [](auto& c) { c.isLoopback = true; }, false},
        {"point-to-point", [](auto& c) { c.isPointToPoint = true; }, false},
        {"192.168.*", [](auto& c) { c.ipAddress = "192.168.1.4"; }, false},
        {"172.16.*", [](auto& c) { c.ipAddress = "172.16.0.4"; }, false},
        {"index 0", [](auto& c) { c.interfaceIndex = 0; }, false},
        {"wifi", [](auto& c) { c.kind = Kind::wifi; }, false},
        {"vpn", [](auto& c) { c.kind = Kind::vpn; }, false},
        {"virtual", [](auto& c) { c.kind = Kind::virtual_; }, false},
        {"ethernet named bridge100", [](auto& c) { c.name = "bridge100"; }, false},
        {"ethernet named vmnet8", [](auto& c) { c.name = "vmnet8"; }, false},
        {"name beginning lo without the flag", [](auto& c) { c.name = "local0"; }, false},
        {"excluded prefix in capitals", [](auto& c) { c.name = "UTUN3"; }, false},
    };
    for (const auto& c : cases) {
        auto value = good;
        c.change(value);
        EXPECT_EQ(isEligibleDiscoveryCandidate(value), c.eligible) << c.what;
    }
}

TEST(LinkInterfaceChoiceTest, ScoreByKindAndLinkWord) {
    struct Case {
        Kind kind;
        const char* display;
        uint32_t score;
    };
    const Case cases[] = {
        {Kind::ethernet, "cdc_ether (USB)", 500},
        {Kind::ethernet, "RNDIS/Ethernet Gadget", 500},
        {Kind::ethernet, "Remote NDIS Compatible Device", 500},
        {Kind::ethernet, "Ethernet", 300},
        {Kind::other, "USB 10/100 LAN", 200},
        {Kind::other, "kvlink0", 100},
        {Kind::wifi, "USB Wi-Fi", 0},
        {Kind::vpn, "rndis", 0},
        {Kind::virtual_, "usb bridge", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discoveryCandidateScore(candidate("x0", "10.0.0.1", 1, c.kind, c.display)), c.score)
            << c.display;
    }
}

TEST(LinkInterfaceChoiceTest, RankingPicksTheLinkInterface) {
    struct Case {
        const char* what;
        std::vector<NetworkInterfaceCandidate> list;
        std::optional<std::string> chosenName;
        std::optional<std::string> chosenIP;
    };
    const Case cases[] = {
        {"empty list", {}, std::nullopt, std::nullopt},
        {"only wifi, tunnel, bridge and loopback",
         {candidate("wlan0", "10.1.0.2", 3, Kind::wifi), candidate("tun0", "10.8.0.2", 4, Kind::vpn),
          candidate("br0", "10.2.0.1", 5, Kind::virtual_), candidate("lo", "10.0.0.9", 1, Kind::other)},
         std::nullopt,
         std::nullopt},
        {"two USB adapters: lower index wins",
         {candidate("usb1", "10.0.1.1", 14, Kind::ethernet, "cdc_ether (USB)"),
          candidate("usb0", "10.0.0.1", 9, Kind::ethernet, "cdc_ether (USB)")},
         "usb0",
         "10.0.0.1"},
        {"plain Ethernet beats other with a link word",
         {candidate("kv0", "10.0.1.1", 2, Kind::other, "USB thing"),
          candidate("enp3s0", "10.0.0.1", 3, Kind::ethernet)},
         "enp3s0",
         "10.0.0.1"},
        {"same score and index: names with digits by value",
         {candidate("en10", "10.0.1.1", 4, Kind::ethernet), candidate("en5", "10.0.0.1", 4, Kind::ethernet)},
         "en5",
         "10.0.0.1"},
        {"two addresses of one interface: the first listed wins",
         {candidate("usb0", "10.0.0.7", 6, Kind::ethernet, "USB"),
          candidate("usb0", "10.0.0.3", 6, Kind::ethernet, "USB")},
         "usb0",
         "10.0.0.7"},
        {"192.168 Ethernet is never chosen",
         {candidate("enp3s0", "192.168.1.2", 2, Kind::ethernet, "USB"),
          candidate("kvlink0", "10.77.0.1", 9, Kind::other)},
         "kvlink0",
         "10.77.0.1"},
    };
    for (const auto& c : cases) {
        auto chosen = preferredDiscoveryCandidate(c.list);
        EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosenName) << c.what;
        EXPECT_EQ(chosen ? std::optional(chosen->ipAddress) : std::nullopt, c.chosenIP) << c.what;
    }
}

TEST(LinkInterfaceChoiceTest, FailedEnumerationIsLoggedAndYieldsNothing) {
    LogCapture log;
    FakeNetworkInterfaceProvider provider;
    provider.failWith(12);
    EXPECT_TRUE(interfaceCandidates(provider).empty());
    EXPECT_EQ(log.messages("DISCOVERY", "ERROR"), std::vector<std::string>{"getifaddrs failed errno=12"});
}

// Running out of descriptors is no news about the interfaces: the last listing
// stands, until a listing succeeds or fails for another reason.
TEST(LinkInterfaceChoiceTest, ADescriptorShortageKeepsTheLastListing) {
    LogCapture log;
    FakeNetworkInterfaceProvider provider;
    const auto link = candidate("kvlink0", "10.77.0.1", 3, Kind::ethernet);
    provider.failWith(EMFILE);
    EXPECT_TRUE(interfaceCandidates(provider).empty()) << "nothing known yet";
    provider.set({link});
    ASSERT_EQ(interfaceCandidates(provider).size(), 1u);
    for (const int error : {EMFILE, ENFILE}) {
        provider.failWith(error);
        const auto kept = interfaceCandidates(provider);
        ASSERT_EQ(kept.size(), 1u) << error;
        EXPECT_EQ(kept[0].ipAddress, "10.77.0.1");
    }
    EXPECT_EQ(log.messages("DISCOVERY", "WARN"),
              (std::vector<std::string>{"getifaddrs failed errno=24 action=keep-last-known",
                                        "getifaddrs failed errno=24 action=keep-last-known",
                                        "getifaddrs failed errno=23 action=keep-last-known"}));
    provider.failWith(ENOBUFS);
    EXPECT_TRUE(interfaceCandidates(provider).empty());
    provider.failWith(EMFILE);
    EXPECT_TRUE(interfaceCandidates(provider).empty()) << "the last listing was the failed one";
}

}  // namespace kavro::test
