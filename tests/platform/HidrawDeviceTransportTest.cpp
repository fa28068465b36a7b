// The hidraw transport on a fake sysfs tree with FIFO nodes: which device it
// picks and how it describes it, the report-id byte from the descriptor, the
// node it cannot write to, and the texts of each failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <thread>

#include "platform/linux/system/HidrawDeviceTransport.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeHidrawSysfs.h"

namespace kavro::test {
namespace {

using platform::HIDOutputReport;
using platform::HIDTransportError;
using testing::HasSubstr;

TEST(HIDReportDescriptor, LargestOutputReport) {
    const std::string twoReports = {
        '\x06', '\x00', '\xFF', '\x09', '\x01', '\xA1', '\x01', '\x75', '\x08',  // vendor page, 8-bit fields
        '\x85', '\x01', '\x95', '\x08', '\x91', '\x02',                          // report 1: 8 bytes out
        '\xA4',                                                                  // push
        '\x85', '\x02', '\x95', '\x3F', '\x91', '\x02',                          // report 2: 63 bytes out
        '\xB4',                                                                  // pop: report 1 again
        '\x95', '\x02', '\x91', '\x02',                                          // report 1: 2 bytes more
        '\x96', '\x00', '\x01', '\x81', '\x02', '\xC0'};                         // 256 bytes in (not counted)
    struct Case {
        const char* name;
        std::string descriptor;
        std::optional<HIDOutputReport> expected;
    } cases[] = {
        {"emulator", FakeHidrawSysfs::emulatorDescriptor(), HIDOutputReport{0, 64}},
        {"emulator with report id 5", FakeHidrawSysfs::emulatorDescriptor(5), HIDOutputReport{5, 64}},
        {"keyboard LEDs", FakeHidrawSysfs::keyboardDescriptor(), HIDOutputReport{0, 1}},
        {"two numbered reports, push and pop", twoReports, HIDOutputReport{2, 63}},
        {"no output", std::string{'\x06', '\x00', '\xFF', '\x75', '\x08', '\x95', '\x40', '\x81', '\x02'},
         std::nullopt},
        {"empty", "", std::nullopt},
        {"truncated item", std::string{'\x75', '\x08', '\x96', '\x40'}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::largestOutputReport(c.descriptor), c.expected) << c.name;
}

class HidrawDeviceTransportTest : public testing::Test {
  protected:
    HIDTransportError openError() {
        const auto opened = transport.open(0x35E6, 0x2402);
        if (!opened) return opened.error();
        ADD_FAILURE() << "open did not fail";
        return {HIDTransportError::Kind::openFailed, ""};
    }
    // The opened device's description.
    std::string opened() {
        const auto opened = transport.open(0x35E6, 0x2402);
        if (opened) return *opened;
        ADD_FAILURE() << "open failed: " << opened.error().description();
        return "";
    }

    TemporaryDirectory root;
    FakeHidrawSysfs sysfs{root.path()};
    platform::HidrawDeviceTransport transport{sysfs.sysfsRoot(), sysfs.deviceRoot()};
};

TEST_F(HidrawDeviceTransportTest, FindsTheEmulatorAmongOtherDevicesAndWritesOneReportPerFrame) {
    EXPECT_EQ(openError(), HIDTransportError(HIDTransportError::Kind::notAvailable,
                                             "HID device not found: VID_35E6&PID_2402"));
    sysfs.add({.number = 0, .vendorID = 0x046D, .productID = 0xC077, .port = 2});
    sysfs.add({.number = 1,
               .descriptor = FakeHidrawSysfs::keyboardDescriptor(),
               .product = "",
               .manufacturer = "",
               .interface = 0});
    sysfs.add({.number = 7, .product = "", .manufacturer = "", .interface = 1});
    EXPECT_EQ(opened(),
              "VID_35E6&PID_2402 product=- manufacturer=- node=" + sysfs.nodePath(7) + " report_id=0");
    EXPECT_TRUE(transport.isAttached());
    EXPECT_FALSE(transport.sendReport({0x55, 0xAA, 0x00, 0x06, 0x01, 0x01, 0x07}));
    EXPECT_FALSE(transport.sendReport({0x01}));
    EXPECT_EQ(sysfs.read(7, 10), (Bytes{0x00, 0x55, 0xAA, 0x00, 0x06, 0x01, 0x01, 0x07, 0x00, 0x01}));
    EXPECT_TRUE(sysfs.drain(1).empty());

    transport.close();
    EXPECT_FALSE(transport.isAttached());
    EXPECT_EQ(transport.sendReport({0x01}),
              HIDTransportError(HIDTransportError::Kind::sendFailed, "HID device is not open"));
}

TEST_F(HidrawDeviceTransportTest, NoticesRemovalAndTheDeviceOnItsNextNode) {
    sysfs.add({.number = 2, .descriptor = FakeHidrawSysfs::emulatorDescriptor(9)});
    EXPECT_THAT(opened(), HasSubstr("product=HID Emulator manufacturer=Kavro Test node=" + sysfs.nodePath(2) +
                                    " report_id=9"));
    sysfs.remove(2);
    EXPECT_FALSE(transport.isAttached());
    const auto error = transport.sendReport({0x01});
    ASSERT_TRUE(error) << "sent to a removed node";
    EXPECT_EQ(error->kind(), HIDTransportError::Kind::sendFailed);
    EXPECT_EQ(error->description(), "write to " + sysfs.nodePath(2) + " failed: Broken pipe (errno 32)");
    sysfs.add({.number = 3});
    EXPECT_THAT(opened(), HasSubstr("node=" + sysfs.nodePath(3) + " report_id=0"));
    EXPECT_FALSE(transport.sendReport({0x02}));
    EXPECT_EQ(sysfs.read(3, 2), (Bytes{0x00, 0x02}));
}

TEST_F(HidrawDeviceTransportTest, PermissionDeniedNamesTheNodeAndTheUdevRule) {
    sysfs.add({.number = 4, .nodeMode = 0600});
    ::chmod(root.path().c_str(), 0755);
    // Tests run as root, whom file modes do not stop: the open runs on a thread
    // whose file-system identity is nobody.
    std::optional<HIDTransportError> error;
    std::thread asNobody([&] {
        ::setfsuid(65534);
        ::setfsgid(65534);
        const auto opened = transport.open(0x35E6, 0x2402);
        if (!opened) error = opened.error();
        ::setfsuid(0);
        ::setfsgid(0);
    });
    asNobody.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HIDTransportError::Kind::openFailed);
    EXPECT_EQ(
        error->description(),
        "permission denied opening " + sysfs.nodePath(4) +
            " for VID_35E6&PID_2402; allow it with a udev rule, e.g. "
            "/etc/udev/rules.d/70-kavro-hid-emulator.rules containing: KERNEL==\"hidraw*\", "
            "ATTRS{idVendor}==\"35e6\", ATTRS{idProduct}==\"2402\", TAG+=\"uaccess\" (then run \"udevadm "
            "control --reload\" and plug the emulator in again)");
    EXPECT_FALSE(transport.isAttached());
}

}  // namespace
}  // namespace kavro::test
