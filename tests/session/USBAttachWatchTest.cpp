#include <gtest/gtest.h>

#include <functional>

#include "base/Paths.h"
#include "platform/linux/system/SysfsUSBDevices.h"
#include "session/USBAttachWatch.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeUSBSysfs.h"

namespace kavro::test {
namespace {

constexpr const char* vendor = "067b";
constexpr const char* product = "27a5";

const std::string detach = "WARN UI observed physical detach action=wait-next-attach";
const std::string attach = "WARN UI observed physical attach action=rearm-server-refresh";
const std::string forceRefresh =
    "WARN UI observed attached USB parent without BSD interface action=force-root-refresh reason=USB parent "
    "present but network adapter missing";
std::string ready(const std::string& names) {
    return "INFO UI observed interface ready bsd=" + names;
}

class USBAttachWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Paths::setSystemRoot(root.path());
        USBAttachWatchDependencies dependencies;
        dependencies.requestRefresh = [this](const std::string& reason) { refreshes.push_back(reason); };
        dependencies.setLaunchAtLoginEnabled = [this](bool enabled) { launchAtLogin.push_back(enabled); };
        dependencies.executor = executor;
        // The real registry over the fake sysfs tree.
        dependencies.listBridgeDevices = [] {
            return platform::SysfsUSBDeviceRegistry().devicesMatching(platform::bridgeCableVendorID,
                                                                      platform::bridgeCableProductID);
        };
        watch = USBAttachWatch::create(dependencies);
    }
    void TearDown() override { Paths::setSystemRoot(""); }

    // "LEVEL message" of the attach lines written since the last call.
    std::vector<std::string> newLines() {
        std::vector<std::string> out;
        const auto all = log.lines();
        for (size_t i = consumed; i < all.size(); ++i) {
            const auto& line = all[i];
            const size_t tagAt = line.find("[USB][ATTACH] [");
            if (tagAt == std::string::npos) continue;
            const std::string level = line.substr(1, line.find(']') - 1);
            out.push_back(level + " " + line.substr(line.find("] ", tagAt + 15) + 2));
        }
        consumed = all.size();
        return out;
    }

    TemporaryDirectory root;
    FakeUSBSysfs sysfs{root.path()};
    LogCapture log{true};
    size_t consumed = 0;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::vector<std::string> refreshes;
    std::vector<bool> launchAtLogin;
    std::shared_ptr<USBAttachWatch> watch;
};

TEST_F(USBAttachWatchTest, AttachDetachAndInterfaceTable) {
    struct Step {
        const char* what;
        std::function<void(FakeUSBSysfs&)> change;
        std::vector<std::string> lines;  // after the next observation, one second later
        size_t refreshes;                // requests so far
    };
    const Step steps[] = {
        {"nothing plugged at start", [](auto&) {}, {detach}, 0},
        {"still nothing", [](auto&) {}, {}, 0},
        {"another USB device", [](auto& s) { s.addDevice("1-1", "046d", "c52b", {"usb9"}); }, {}, 0},
        {"bridge without interface", [](auto& s) { s.addDevice("1-2", vendor, product); }, {attach}, 0},
        {"interface still missing 1 s later", [](auto&) {}, {forceRefresh}, 1},
        {"only one forced refresh per attach", [](auto&) {}, {}, 1},
        {"interface comes up", [](auto& s) { s.addInterface("1-2", "enx0050b6"); }, {ready("enx0050b6")}, 1},
        {"interface steady", [](auto&) {}, {}, 1},
        {"interface drops, refresh already asked", [](auto& s) { s.removeInterfaces("1-2"); }, {}, 1},
        {"interface back", [](auto& s) { s.addInterface("1-2", "enx0050b6"); }, {ready("enx0050b6")}, 1},
        {"second bridge plugged",
         [](auto& s) { s.addDevice("1-3", vendor, product, {"enx2"}); },
         {detach},
         1},
        {"two bridges stay absent", [](auto&) {}, {}, 1},
        {"first bridge pulled", [](auto& s) { s.removeDevice("1-2"); }, {attach, ready("enx2")}, 1},
        {"interface drops, none asked this attach",
         [](auto& s) { s.removeInterfaces("1-3"); },
         {forceRefresh},
         2},
        {"all pulled", [](auto& s) { s.removeDevice("1-3"); }, {detach}, 2},
        {"plugged with two interfaces up",
         [](auto& s) {
             s.addDevice("2-1", vendor, product, {"usb1", "usb0"});
         },
         {attach, ready("usb0,usb1")},
         2},
    };
    watch->start();
    bool first = true;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(sysfs);
        if (!first) executor->advance(1.0);
        first = false;
        EXPECT_EQ(newLines(), step.lines);
        EXPECT_EQ(refreshes.size(), step.refreshes);
    }
    EXPECT_EQ(refreshes.front(), "USB parent present but network adapter missing");
}

TEST_F(USBAttachWatchTest, ForcedRefreshWaitsOneSecondOfUptimeAfterTheAttach) {
    sysfs.addDevice("1-2", vendor, product);
    watch->observeUSBAttach();
    EXPECT_TRUE(watch->lastUSBParentPresent().value_or(false));
    EXPECT_EQ(watch->usbParentAttachUptime(), executor->clock().uptime());
    executor->advance(0.99);
    watch->observeUSBAttach();
    EXPECT_TRUE(refreshes.empty());
    executor->advance(0.01);
    watch->observeUSBAttach();
    EXPECT_EQ(refreshes.size(), 1u);
    EXPECT_TRUE(watch->didRequestUSBInterfaceRecoveryForCurrentAttach());
    EXPECT_EQ(watch->lastUSBRefreshRequestUptime(), executor->clock().uptime());

    // A new attach rearms the forced refresh.
    sysfs.removeDevice("1-2");
    watch->observeUSBAttach();
    EXPECT_FALSE(watch->didRequestUSBInterfaceRecoveryForCurrentAttach());
    EXPECT_FALSE(watch->usbParentAttachUptime().has_value());
    EXPECT_EQ(watch->lastUSBRefreshRequestUptime(), std::numeric_limits<double>::lowest());
    sysfs.addDevice("1-2", vendor, product);
    watch->observeUSBAttach();
    executor->advance(1.0);
    watch->observeUSBAttach();
    EXPECT_EQ(refreshes.size(), 2u);
}

TEST_F(USBAttachWatchTest, StopEndsTheObservationsAndForwardersReachTheClient) {
    watch->start();
    EXPECT_EQ(newLines(), std::vector<std::string>{detach});
    watch->stop();
    sysfs.addDevice("1-2", vendor, product);
    executor->advance(5.0);
    EXPECT_TRUE(newLines().empty());

    watch->requestUSBRefresh("tray manual device reset");
    watch->setLaunchAtLoginEnabled(true);
    EXPECT_EQ(refreshes, std::vector<std::string>{"tray manual device reset"});
    EXPECT_EQ(launchAtLogin, std::vector<bool>{true});
    EXPECT_EQ(watch->lastUSBRefreshRequestUptime(), executor->clock().uptime());
}

}  // namespace
}  // namespace kavro::test
