#include <gtest/gtest.h>

#include "base/Paths.h"
#include "platform/linux/SysfsUSBDevices.h"
#include "support/FakeUSBSysfs.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

using platform::USBDeviceDescription;

class SysfsUSBDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override { Paths::setSystemRoot(root.path()); }
    void TearDown() override { Paths::setSystemRoot(""); }

    TemporaryDirectory root;
    FakeUSBSysfs sysfs{root.path()};
};

TEST_F(SysfsUSBDevicesTest, ListsOnlyTheMatchingDevicesWithTheirNetworkInterfaces) {
    sysfs.addDevice("1-1", "046d", "c52b", {"usb5"});
    sysfs.addDevice("1-2", "067b", "27a5", {"enx02", "enx01"}, "AB12");
    sysfs.addDevice("3-1.4", "067B", "27A5");
    sysfs.addDevice("2-1", "067b", "27a6", {"usb7"});
    // An interface folder beside the devices and a root hub are not devices of their own.
    root.write("sys/bus/usb/devices/1-2:1.0/idVendor", "067b\n");
    sysfs.addDevice("usb1", "1d6b", "0002");

    const auto devices = platform::SysfsUSBDeviceRegistry().devicesMatching(0x067B, 0x27A5);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (USBDeviceDescription{
                              0x067B, 0x27A5, "AB12", "USB-USB Bridge", "", "1-2", {"enx01", "enx02"}}));
    EXPECT_EQ(devices[1].registryName, "3-1.4");
    EXPECT_TRUE(devices[1].bsdNames.empty());
}

TEST_F(SysfsUSBDevicesTest, UnreadableOrOddEntriesListNothing) {
    EXPECT_TRUE(
        platform::SysfsUSBDeviceRegistry().devicesMatching(0x067B, 0x27A5).empty());  // no tree at all
    const struct {
        const char* name;
        const char* vendor;
        const char* product;
    } odd[] = {
        {"1-5", "67b", "27a5x"}, {"1-6", "", "27a5"}, {"1-7", "0x067b", "27a5"}, {"1-8", "10067b", "27a5"}};
    for (const auto& entry : odd) {
        root.write(std::string("sys/bus/usb/devices/") + entry.name + "/idVendor", entry.vendor);
        root.write(std::string("sys/bus/usb/devices/") + entry.name + "/idProduct", entry.product);
    }
    EXPECT_TRUE(platform::SysfsUSBDeviceRegistry().devicesMatching(0x067B, 0x27A5).empty());
}

}  // namespace
}  // namespace kavro::test
