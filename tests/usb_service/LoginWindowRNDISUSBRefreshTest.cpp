// The login-window refresh's decisions on a fake sysfs tree and virtual time.
#include <gtest/gtest.h>

#include "base/Paths.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "platform/linux/system/SysfsUSBDevices.h"
#include "support/LogCapture.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeUSBSysfs.h"
#include "usb_service/device/LoginWindowRNDISUSBRefresh.h"

namespace kavro::test {
namespace {

NetworkInterfaceCandidate linkInterface() {
    return {"usb0", "usb0", "10.77.0.1", "255.255.255.0", 4, NetworkInterfaceKind::ethernet, true,
            true,   false,  false};
}

class LoginWindowRNDISUSBRefreshTest : public ::testing::Test {
  protected:
    void SetUp() override { freshTree(); }
    void TearDown() override { Paths::setSystemRoot(""); }
    void freshTree() {
        sysfs.reset();
        root = std::make_unique<TemporaryDirectory>();
        sysfs = std::make_unique<FakeUSBSysfs>(root->path());
        Paths::setSystemRoot(root->path());
    }

    std::unique_ptr<LoginWindowRNDISUSBRefresh> make(uint32_t euid = 0) {
        LoginWindowUSBRefreshDependencies dependencies =
            systemLoginWindowUSBRefreshDependencies(platform::makeLinuxPlatformServices());
        dependencies.uptime = [this] { return now; };
        dependencies.candidates = [this] { return candidates; };
        dependencies.listBridges = [this] {
            ++probes;
            return platform::SysfsUSBDeviceRegistry().devicesMatching(0x067B, 0x27A5);
        };
        dependencies.reenumerate = [this](uint32_t location, const std::string& serial) {
            resets.push_back(std::to_string(location) + "/" + serial);
            if (resetFails)
                return std::optional<platform::USBRecoveryError>(platform::USBRecoveryError{
                    "com.brenlow.kavro.usb-recovery", 5, "USB device capture failed"});
            return std::optional<platform::USBRecoveryError>();
        };
        dependencies.euid = euid;
        return std::make_unique<LoginWindowRNDISUSBRefresh>(dependencies);
    }

    std::unique_ptr<TemporaryDirectory> root;
    std::unique_ptr<FakeUSBSysfs> sysfs;
    LogCapture log{true};
    double now = 100;
    std::vector<NetworkInterfaceCandidate> candidates;
    int probes = 0;
    std::vector<std::string> resets;
    bool resetFails = false;
};

TEST_F(LoginWindowRNDISUSBRefreshTest, OneBridgeWithoutInterfaceIsReEnumeratedOnce) {
    sysfs->addDevice("1-2", "067b", "27a5");
    auto refresh = make();
    now += 0.25;
    refresh->evaluate(false);
    EXPECT_TRUE(log.lines().empty());
    refresh->evaluate(true);
    EXPECT_TRUE(log.contains("[INFO] [USB][RECOVERY] [bg] action=grace remaining_ms=1000"));
    EXPECT_EQ(probes, 0);
    now += 1.0;
    refresh->evaluate(false);
    EXPECT_EQ(resets, (std::vector<std::string>{std::to_string(0x01200000) + "/"}));
    EXPECT_TRUE(
        log.contains("[WARN] [USB][RECOVERY] [bg] targeted RNDIS re-enumeration requested attempt=1/1 "
                     "target=VID_067B&PID_27A5 location=0x01200000 serial=- product=USB-USB Bridge "
                     "policy=v3-cold-boot-fast-single-reset"));
    // Never twice, forced or not.
    for (int i = 0; i < 5; ++i) {
        now += 40;
        refresh->evaluate(i % 2 == 0);
    }
    EXPECT_EQ(resets.size(), 1u);
}

TEST_F(LoginWindowRNDISUSBRefreshTest, EveryOtherPictureWaitsWithoutAReset) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        uint32_t euid;
        std::string note;
        int probes;
    };
    const Case cases[] = {
        {"link interface up", [this] { candidates = {linkInterface()}; }, 0,
         "action=no-reset reason=kavro-interface-present", 0},
        {"not root", [] {}, 501, "action=no-reset reason=not-root euid=501", 0},
        {"no bridge", [] {}, 0, "action=wait reason=target-count count=0 target=VID_067B&PID_27A5", 1},
        {"two bridges",
         [this] {
             sysfs->addDevice("1-2", "067b", "27a5");
             sysfs->addDevice("1-3", "067b", "27a5");
         },
         0, "action=wait reason=target-count count=2 target=VID_067B&PID_27A5", 1},
        {"interface without address", [this] { sysfs->addDevice("1-2", "067b", "27a5", {"en7"}); }, 0,
         "action=no-reset reason=bsd-present names=en7", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshTree();
        candidates.clear();
        probes = 0;
        log.clear();
        c.arrange();
        auto refresh = make(c.euid);
        now += 2;
        for (int i = 0; i < 4; ++i) {
            refresh->evaluate(false);
            now += 0.1;  // probes at most every 0.5 s
        }
        EXPECT_EQ(log.count(c.note), 1u) << testing::PrintToString(log.lines());
        EXPECT_EQ(probes, c.probes);
        EXPECT_TRUE(resets.empty());
    }
}

TEST_F(LoginWindowRNDISUSBRefreshTest, AFailedAttemptUsesUpTheProcessesSingleReset) {
    sysfs->addDevice("1-2", "067b", "27a5", {}, "SER9");
    resetFails = true;
    auto refresh = make();
    now += 2;
    refresh->evaluate(true);
    EXPECT_EQ(resets, (std::vector<std::string>{std::to_string(0x01200000) + "/SER9"}));
    EXPECT_TRUE(log.contains(
        "action=reset-failed attempt=1/1 target=VID_067B&PID_27A5 error=USB device capture failed"));
    now += 60;
    refresh->evaluate(true);
    EXPECT_EQ(resets.size(), 1u);
    EXPECT_EQ(refresh->resetAttempts(), 1);
}

}  // namespace
}  // namespace kavro::test
