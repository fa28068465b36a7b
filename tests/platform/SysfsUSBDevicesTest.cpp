#include <gtest/gtest.h>
#include <unistd.h>

#include "base/Paths.h"
#include "platform/linux/system/SysfsUSBDevices.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeUSBSysfs.h"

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
    USBDeviceDescription expected;
    expected.vendorID = 0x067B;
    expected.productID = 0x27A5;
    expected.serialNumber = "AB12";
    expected.productName = "USB-USB Bridge";
    expected.registryName = "1-2";
    expected.bsdNames = {"enx01", "enx02"};
    expected.locationID = 0x01200000;
    expected.registryEntryID = (uint64_t(1) << 32) | 3;
    expected.networkDescendantCount = 3;  // the RNDIS interface and its two Ethernet links
    expected.bsdDiscoverySource = "descendant";
    expected.descendantClasses = {"rndis_host:1-2:1.0 if=224/1/3", "net:enx01 if=0/0/0",
                                  "net:enx02 if=0/0/0"};
    EXPECT_EQ(devices[0], expected);
    EXPECT_EQ(devices[1].registryName, "3-1.4");
    EXPECT_EQ(devices[1].locationID, 0x03140000u);
    EXPECT_TRUE(devices[1].bsdNames.empty());
    EXPECT_EQ(devices[1].bsdDiscoverySource, "none");
}

TEST_F(SysfsUSBDevicesTest, InterfacesFoundOnlyFromTheNetworkSideAreListedOnce) {
    sysfs.addDevice("1-2", "067b", "27a5", {"usb0"});
    sysfs.addDetachedInterface("1-2", "usb1");
    auto device = platform::SysfsUSBDeviceRegistry().devicesMatching(0x067B, 0x27A5).at(0);
    EXPECT_EQ(device.bsdNames, (std::vector<std::string>{"usb0", "usb1"}));
    EXPECT_EQ(device.bsdDiscoverySource, "descendant+network-ancestry");

    sysfs.removeInterfaces("1-2");
    sysfs.addDetachedInterface("1-2", "usb1");
    device = platform::SysfsUSBDeviceRegistry().devicesMatching(0x067B, 0x27A5).at(0);
    EXPECT_EQ(device.bsdNames, (std::vector<std::string>{"usb1"}));
    EXPECT_EQ(device.bsdDiscoverySource, "network-ancestry");

    // From the interface up to its device.
    auto above = platform::SysfsUSBDeviceRegistry().deviceForInterfaceName("usb1");
    ASSERT_TRUE(above);
    EXPECT_EQ(above->registryName, "1-2");
    EXPECT_EQ(above->vendorID, 0x067B);
    EXPECT_FALSE(platform::SysfsUSBDeviceRegistry().deviceForInterfaceName(""));
    EXPECT_FALSE(platform::SysfsUSBDeviceRegistry().deviceForInterfaceName("nothere"));
    EXPECT_FALSE(platform::SysfsUSBDeviceRegistry().deviceForInterfaceName("../usb1"));
}

TEST_F(SysfsUSBDevicesTest, DescendantListStopsAtForty) {
    sysfs.addDevice("1-2", "067b", "27a5");
    for (int i = 0; i < 45; ++i) sysfs.addInterface("1-2", "usb" + std::to_string(100 + i));
    const auto device = platform::SysfsUSBDeviceRegistry().devicesMatching(0x067B, 0x27A5).at(0);
    EXPECT_EQ(device.descendantClasses.size(), 40u);
    EXPECT_EQ(device.bsdNames.size(), 45u);
}

TEST_F(SysfsUSBDevicesTest, ReEnumeratesExactlyOneDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "re-enumeration needs root";
    EXPECT_EQ(platform::SysfsUSBDeviceRegistry().reenumerate(0x067B, 0x27A5, 0, "")->code, 17);
    EXPECT_EQ(platform::SysfsUSBDeviceRegistry().reenumerate(0x067B, 0x27A5, 0, "")->localizedDescription,
              "Expected exactly one USB reset target, found 0");
    sysfs.addDevice("1-2", "067b", "27a5", {}, "AB12");
    sysfs.addDevice("1-3", "067b", "27a5");
    const auto ambiguous = platform::SysfsUSBDeviceRegistry().reenumerate(0x067B, 0x27A5, 0, "");
    ASSERT_TRUE(ambiguous);
    EXPECT_EQ(ambiguous->localizedDescription, "Expected exactly one USB reset target, found 2");
    EXPECT_EQ(ambiguous->domain, "com.brenlow.kavro.usb-recovery");
    // By location, or by serial: exactly that one; its authorisation is taken and given back.
    root.write("sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/authorized", "x");
    EXPECT_FALSE(platform::SysfsUSBDeviceRegistry().reenumerate(0x067B, 0x27A5, 0x01300000, ""));
    EXPECT_EQ(sysfs.attribute("1-3", "authorized"), "1");
    EXPECT_FALSE(platform::SysfsUSBDeviceRegistry().reenumerate(0x067B, 0x27A5, 0, "AB12"));
    EXPECT_EQ(platform::SysfsUSBDeviceRegistry().reenumerate(0x067B, 0x27A5, 0x01300000, "AB12")->code, 17);
    // A device without the attribute (or a link in its place) is not touched.
    ::unlink(sysfs.deviceFolder("1-3").append("/authorized").c_str());
    ::symlink("/etc/hostname", sysfs.deviceFolder("1-3").append("/authorized").c_str());
    EXPECT_EQ(platform::SysfsUSBDeviceRegistry().reenumerate(0x067B, 0x27A5, 0x01300000, "")->code, 5);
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
