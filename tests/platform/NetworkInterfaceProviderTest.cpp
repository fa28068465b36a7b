#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include "base/FileSystem.h"
#include "base/Socket.h"
#include "discovery/LinkInterfaceChoice.h"
#include "platform/linux/system/LinuxNetworkInterfaceProvider.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {

namespace {

using platform::InterfaceAddressEntry;
using Kind = NetworkInterfaceKind;

constexpr unsigned upRunning = IFF_UP | IFF_RUNNING | IFF_BROADCAST;

InterfaceAddressEntry entry(std::string name, const char* ip, const char* mask, unsigned flags = upRunning) {
    InterfaceAddressEntry e;
    e.name = std::move(name);
    e.flags = flags;
    if (ip) e.address = parseIPv4(ip);
    if (mask) e.netmask = parseIPv4(mask);
    return e;
}

// A /sys/class/net tree as the kernel lays it out: each interface a folder,
// its device a link into /sys/devices with "subsystem" and "driver" links.
class FakeSysfs {
  public:
    FakeSysfs() { createDirectories(net()); }
    std::string net() const { return root_.path() + "/sys/class/net"; }

    void plain(const std::string& name) { createDirectories(net() + "/" + name); }
    void withFile(const std::string& name, const std::string& file, const std::string& content = "") {
        plain(name);
        root_.write("sys/class/net/" + name + "/" + file, content);
    }
    void withFolder(const std::string& name, const std::string& folder) {
        createDirectories(net() + "/" + name + "/" + folder);
    }
    void device(const std::string& name, const std::string& bus, const std::string& driver) {
        plain(name);
        const std::string device = root_.path() + "/sys/devices/" + name + "-device";
        createDirectories(device);
        createDirectories(root_.path() + "/sys/bus/" + bus + "/drivers/" + driver);
        symlink(("../../bus/" + bus).c_str(), (device + "/subsystem").c_str());
        symlink(("../../bus/" + bus + "/drivers/" + driver).c_str(), (device + "/driver").c_str());
        symlink(("../../../devices/" + name + "-device").c_str(), (net() + "/" + name + "/device").c_str());
    }

  private:
    TemporaryDirectory root_;
};

platform::LinuxNetworkInterfaceProvider providerFor(const FakeSysfs& sysfs,
                                                    std::vector<InterfaceAddressEntry> entries) {
    return platform::LinuxNetworkInterfaceProvider(
        sysfs.net(), [entries](int&) { return std::optional(entries); },
        [](const std::string& name) -> uint32_t {
            static const std::map<std::string, uint32_t> indexes = {
                {"lo", 1},      {"usb0", 9},      {"wlan0", 3},  {"br0", 4},   {"tun0", 5},
                {"kvlink0", 6}, {"enx0c3796", 7}, {"enp3s0", 8}, {"ppp0", 10}, {"wg0", 11}};
            auto found = indexes.find(name);
            return found == indexes.end() ? 0 : found->second;
        });
}

}  // namespace

TEST(NetworkInterfaceProviderTest, KindsAndDisplayNamesFromSysfs) {
    FakeSysfs sysfs;
    sysfs.device("usb0", "usb", "cdc_ether");
    sysfs.device("enp3s0", "pci", "e1000e");
    sysfs.device("wlan0", "pci", "iwlwifi");
    sysfs.withFolder("wlan0", "wireless");
    sysfs.withFolder("br0", "bridge");
    sysfs.withFile("tun0", "tun_flags", "0x1001\n");
    sysfs.withFile("ppp0", "type", "512\n");
    sysfs.withFile("wg0", "uevent", "DEVTYPE=wireguard\nINTERFACE=wg0\n");
    sysfs.plain("kvlink0");

    struct Case {
        const char* name;
        Kind kind;
        const char* displayName;
    };
    const Case cases[] = {
        {"usb0", Kind::ethernet, "cdc_ether (USB)"},
        {"enp3s0", Kind::ethernet, "e1000e"},
        {"wlan0", Kind::wifi, "wlan0"},
        {"br0", Kind::virtual_, "br0"},
        {"tun0", Kind::vpn, "tun0"},
        {"ppp0", Kind::vpn, "ppp0"},
        {"wg0", Kind::vpn, "wg0"},
        {"kvlink0", Kind::other, "kvlink0"},
        // Unknown to sysfs: the name decides.
        {"enx0c3796", Kind::ethernet, "enx0c3796"},
        {"usb7", Kind::ethernet, "usb7"},
        {"utun2", Kind::vpn, "utun2"},
        {"vmnet8", Kind::virtual_, "vmnet8"},
        {"eth0", Kind::other, "eth0"},
        {"../usb0", Kind::other, "../usb0"},
    };
    auto provider = providerFor(sysfs, {});
    for (const auto& c : cases) {
        EXPECT_EQ(provider.describe(c.name), (platform::InterfaceDescription{c.kind, c.displayName}))
            << c.name;
    }
}

TEST(NetworkInterfaceProviderTest, TheUSBLinkIsChosenAmongWirelessBridgeAndTunnel) {
    FakeSysfs sysfs;
    sysfs.device("usb0", "usb", "cdc_ether");
    sysfs.withFolder("wlan0", "wireless");
    sysfs.withFolder("br0", "bridge");
    sysfs.withFile("tun0", "tun_flags", "0x1001\n");
    auto provider = providerFor(
        sysfs, {
                   entry("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_RUNNING | IFF_LOOPBACK),
                   entry("wlan0", "10.1.0.5", "255.255.255.0"), entry("br0", "10.2.0.1", "255.255.255.0"),
                   entry("tun0", "10.8.0.2", "255.255.255.255", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT),
                   entry("usb0", nullptr, nullptr),  // its link-layer entry
                   entry("usb0", "10.0.0.2", "255.255.255.0"),
                   entry("usb0", "10.0.0.2", "255.255.255.0"),  // reported twice
                   entry("usb0", "10.0.0.3", nullptr),          // no netmask
               });
    const auto listing = provider.candidates();
    ASSERT_FALSE(listing.enumerationErrno);
    std::vector<std::string> listed;
    for (const auto& c : listing.candidates) {
        listed.push_back(c.name + " " + c.ipAddress + "/" + c.subnetMask + " " + rawString(c.kind) + " #" +
                         std::to_string(c.interfaceIndex) + (c.isLoopback ? " loopback" : "") +
                         (c.isPointToPoint ? " p2p" : ""));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "lo 127.0.0.1/255.0.0.0 other #1 loopback", "wlan0 10.1.0.5/255.255.255.0 wifi #3",
                          "br0 10.2.0.1/255.255.255.0 virtual #4", "tun0 10.8.0.2/255.255.255.255 vpn #5 p2p",
                          "usb0 10.0.0.2/255.255.255.0 ethernet #9"}));

    const auto chosen = preferredDiscoveryCandidate(listing.candidates);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "usb0");
    EXPECT_EQ(chosen->displayName, "cdc_ether (USB)");
    EXPECT_EQ(discoveryCandidateScore(*chosen), 500u);
    EXPECT_EQ(eligibleDiscoveryCandidates(listing.candidates).size(), 1u);
}

TEST(NetworkInterfaceProviderTest, UnreadableAddressListIsReported) {
    FakeSysfs sysfs;
    platform::LinuxNetworkInterfaceProvider failing(sysfs.net(), [](int& error) {
        error = 24;
        return std::optional<std::vector<InterfaceAddressEntry>>();
    });
    EXPECT_EQ(failing.candidates().enumerationErrno, 24);
    platform::LinuxNetworkInterfaceProvider empty(
        sysfs.net(), [](int&) { return std::optional(std::vector<InterfaceAddressEntry>{}); });
    EXPECT_TRUE(empty.candidates().enumerationErrno);
}

}  // namespace kavro::test
