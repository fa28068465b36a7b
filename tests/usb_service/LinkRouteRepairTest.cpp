// Route repair for real: `ip` on an interface of a private network namespace
// (a dummy interface, or one end of a veth pair where dummies are missing),
// never on the host's interfaces.
#include <gtest/gtest.h>

#include "base/FileSystem.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "discovery/NetworkRecoveryRecord.h"
#include "platform/UserAccounts.h"
#include "platform/linux/system/IPCommandLinkRoutes.h"
#include "platform/linux/system/LinuxUserAccounts.h"
#include "runtime/ServedUser.h"
#include "startup/StartupConfiguration.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeUserAccounts.h"
#include "support/net/NetworkNamespace.h"
#include "usb_service/root/LinkRouteRepair.h"

namespace kavro::test {
namespace {

constexpr const char* bridge = "kvusb0";

class LinkRouteRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KAVRO_ENTER_LOCAL_NAMESPACE(namespaces);
        if (!ip({"link", "add", bridge, "type", "dummy"})) {
            ASSERT_TRUE(ip({"link", "add", bridge, "type", "veth", "peer", "name", "kvusb0p"}));
            ASSERT_TRUE(ip({"link", "set", "kvusb0p", "up"}));
        }
        Paths::setSystemRoot(root.path());
        repair = std::make_unique<LinkRouteRepair>(
            std::make_shared<platform::IPCommandLinkRoutes>(),
            [this] {
                return wantedLinkAddress({accounts.get(), nullptr});
            },
            [this](const std::string& level, const std::string& tag, const std::string& message) {
                lines.push_back(level + " [" + tag + "] " + message);
            });
    }
    void TearDown() override { Paths::setSystemRoot(""); }

    // `ip` in the test's namespace (this thread's).
    static bool ip(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "ip");
        return runProcess(arguments).succeeded();
    }
    static std::string routeDevice() {
        const auto result = runProcess({"ip", "-j", "-4", "route", "get", "10.255.255.254"});
        if (!result.succeeded()) return "-";
        auto json = parseJSON(result.standardOutput);
        return json && json->is_array() && !json->empty() ? (*json)[0].value("dev", "-") : "-";
    }
    static std::vector<std::string> addresses() {
        std::vector<std::string> found;
        auto json =
            parseJSON(runProcess({"ip", "-j", "-4", "address", "show", "dev", bridge}).standardOutput);
        if (!json || !json->is_array()) return found;
        for (const auto& link : *json) {
            for (const auto& info : link.value("addr_info", Json::array())) {
                found.push_back(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
            }
        }
        return found;
    }
    // The account an administrator approved, with the link record its desktop application wrote.
    void recordLink(const std::string& address, const std::string& mask) {
        const std::string home = root.file("home/alice");
        accounts = std::make_shared<FakeUserAccounts>(
            std::vector<platform::UserAccount>{{"alice", 4301, 4301, home}});
        ASSERT_FALSE(recordApprovedUser(4301));
        ASSERT_FALSE(createDirectories(home));
        StartupUserConfiguration configuration;
        configuration.username = "alice";
        configuration.homeDirectory = home;
        configuration.uid = 4301;
        configuration.gid = 4301;
        configuration.enabled = true;
        ASSERT_FALSE(writeStartupUserConfiguration(configuration));
        root.write("home/alice/" + std::string(Paths::startupRelativePath) + "/kavro-network.json",
                   encodeKavroNetworkRecoveryRecord({bridge, bridge, address, mask, {}}));
    }

    std::unique_ptr<NetworkNamespacePair> namespaces;
    TemporaryDirectory root;
    std::shared_ptr<const platform::UserAccounts> accounts = std::make_shared<platform::PasswdUserAccounts>();
    std::unique_ptr<LinkRouteRepair> repair;
    std::vector<std::string> lines;
};

TEST_F(LinkRouteRepairTest, InterfaceWithoutAddressGetsTheDefaultAndTheRoute) {
    ASSERT_EQ(routeDevice(), "-");
    const auto result = repair->repair({bridge}, "test");
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message,
              "kavro route repaired name=kvusb0 ip=10.29.155.10 mask=255.0.0.0 route_if_before=- "
              "route_if_after=kvusb0 reason=test action=address-created-ipv4");
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.29.155.10/8"}));
    EXPECT_EQ(routeDevice(), bridge);
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO [USB][NETWORK] " + result.message}));

    // A second run finds everything in place and changes nothing.
    const auto again = repair->repair({"kvnone0", bridge}, "again");
    EXPECT_EQ(again.message,
              "kavro route verified name=kvusb0 ip=10.29.155.10 mask=255.0.0.0 route_if=kvusb0 reason=again "
              "action=already-correct");
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.29.155.10/8"}));
}

TEST_F(LinkRouteRepairTest, RecordedAddressIsUsedAndTheNetworkRouteAdded) {
    recordLink("10.44.0.7", "255.255.0.0");
    EXPECT_EQ(wantedLinkAddress({accounts.get(), nullptr}), (WantedLinkAddress{"10.44.0.7", "255.255.0.0"}));
    const auto result = repair->repair({bridge}, "test");
    EXPECT_TRUE(result.ok) << result.message;
    // The /16 alone does not carry 10.255.255.254: the 10/8 route is added explicitly.
    EXPECT_EQ(
        result.message,
        "kavro route explicit repair name=kvusb0 ip=10.44.0.7 mask=255.255.0.0 route_if_before=- "
        "route_if_after=kvusb0 address_status=0 add_status=0 change_status=0 reason=test address=- add=- "
        "change=-");
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.44.0.7/16"}));
    EXPECT_EQ(routeDevice(), bridge);
}

TEST_F(LinkRouteRepairTest, RecordsOutsideTheLinkNetworkAreIgnored) {
    const std::pair<const char*, const char*> records[] = {{"192.168.1.5", "255.255.255.0"},
                                                           {"10.1.2.3", ""},
                                                           {"10.1.2.3", "255.0.255.0"},
                                                           {"10.1.2", "255.0.0.0"}};
    for (const auto& [address, mask] : records) {
        recordLink(address, mask);
        EXPECT_EQ(wantedLinkAddress({accounts.get(), nullptr}),
                  (WantedLinkAddress{"10.29.155.10", "255.0.0.0"}))
            << address << " " << mask;
    }
}

TEST_F(LinkRouteRepairTest, WrongRouteIsReplaced) {
    // The 10/8 network leaves through the other interface of the namespace.
    ASSERT_TRUE(ip({"route", "add", "10.0.0.0/8", "dev", NetworkNamespacePair::interfaceName}));
    ASSERT_EQ(routeDevice(), NetworkNamespacePair::interfaceName);
    const auto result = repair->repair({bridge}, "test");
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(startsWith(result.message,
                           "kavro route explicit repair name=kvusb0 ip=10.29.155.10 mask=255.0.0.0 "
                           "route_if_before=kvlink0 route_if_after=kvusb0 address_status=0"))
        << result.message;
    EXPECT_EQ(routeDevice(), bridge);
}

TEST_F(LinkRouteRepairTest, NothingToRepairWithoutAUsableInterface) {
    EXPECT_EQ(repair->repair({}, "test"), (RouteRepairResult{false, "no BSD interface to repair"}));
    EXPECT_EQ(repair->repair({"kvnone0", "-bad"}, "test"),
              (RouteRepairResult{false, "unable to configure active 10.* IPv4 on kvnone0,-bad"}));
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace kavro::test
