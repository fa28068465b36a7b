// HID devices laid out as sysfs and devtmpfs lay them out, below a test's
// root: root/sys/devices/…/1-<n>/1-<n>:1.0/0003:VVVV:PPPP.000k/ with its
// uevent and report descriptor, root/sys/class/hidraw/hidrawN linking to its
// hidraw folder (whose "device" links back up), and root/dev/hidrawN as a
// FIFO whose read end the fake holds, so a test reads exactly the reports
// written to the node. Removing a device removes all three and closes the
// read end (a write then fails as on a device that is gone).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/FileSystem.h"
#include "base/UniqueFd.h"
#include "model/Bytes.h"

namespace kavro::test {

class FakeHidrawSysfs {
  public:
    explicit FakeHidrawSysfs(std::string root) : root_(std::move(root)) {
        createDirectories(sysfsRoot() + "/class/hidraw");
        createDirectories(deviceRoot());
    }
    ~FakeHidrawSysfs() = default;

    std::string sysfsRoot() const { return root_ + "/sys"; }
    std::string deviceRoot() const { return root_ + "/dev"; }
    std::string nodePath(int number) const { return deviceRoot() + "/hidraw" + std::to_string(number); }

    // A vendor-defined interface with 64-byte input and output reports; with
    // a report id when one is given.
    static std::string emulatorDescriptor(int reportID = 0) {
        std::string d = {'\x06', '\x00', '\xFF', '\x09', '\x01', '\xA1', '\x01'};
        if (reportID) d += std::string{'\x85', static_cast<char>(reportID)};
        d += {'\x15', '\x00', '\x26', '\xFF', '\x00', '\x75', '\x08', '\x95', '\x40', '\x09',
              '\x01', '\x81', '\x02', '\x95', '\x40', '\x09', '\x01', '\x91', '\x02', '\xC0'};
        return d;
    }
    // A boot keyboard: its only output is the one-byte LED report.
    static std::string keyboardDescriptor() {
        return {'\x05', '\x01', '\x09', '\x06', '\xA1', '\x01', '\x05', '\x08', '\x19',
                '\x01', '\x29', '\x05', '\x75', '\x01', '\x95', '\x05', '\x91', '\x02',
                '\x75', '\x03', '\x95', '\x01', '\x91', '\x01', '\xC0'};
    }

    struct Device {
        int number = 0;
        uint16_t vendorID = 0x35E6;
        uint16_t productID = 0x2402;
        std::string descriptor = emulatorDescriptor();
        std::string product = "HID Emulator";
        std::string manufacturer = "Kavro Test";
        int port = 1;
        int interface = 0;
        mode_t nodeMode = 0600;
    };

    void add(const Device& device) {
        char hidName[32];
        std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", device.vendorID, device.productID,
                      device.number + 1);
        const std::string usbName = "1-" + std::to_string(device.port);
        const std::string usbFolder = sysfsRoot() + "/devices/pci0000:00/0000:00:14.0/usb1/" + usbName;
        const std::string hidFolder =
            usbFolder + "/" + usbName + ":1." + std::to_string(device.interface) + "/" + hidName;
        const std::string name = "hidraw" + std::to_string(device.number);
        const std::string hidrawFolder = hidFolder + "/hidraw/" + name;
        createDirectories(hidrawFolder);
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x", device.vendorID);
        writeFileAtomically(usbFolder + "/idVendor", std::string(ids) + "\n");
        std::snprintf(ids, sizeof ids, "%04x", device.productID);
        writeFileAtomically(usbFolder + "/idProduct", std::string(ids) + "\n");
        if (!device.product.empty()) writeFileAtomically(usbFolder + "/product", device.product + "\n");
        if (!device.manufacturer.empty()) {
            writeFileAtomically(usbFolder + "/manufacturer", device.manufacturer + "\n");
        }
        char hidID[64];
        std::snprintf(hidID, sizeof hidID, "HID_ID=0003:%08X:%08X\n", device.vendorID, device.productID);
        writeFileAtomically(hidFolder + "/uevent", "DRIVER=hid-generic\n" + std::string(hidID) +
                                                       "HID_NAME=" + device.product + "\n");
        writeFileAtomically(hidFolder + "/report_descriptor", device.descriptor);
        writeFileAtomically(hidrawFolder + "/dev", "243:" + std::to_string(device.number) + "\n");
        std::filesystem::create_symlink("../../../" + std::string(hidName), hidrawFolder + "/device");
        std::filesystem::create_symlink(hidrawFolder, sysfsRoot() + "/class/hidraw/" + name);
        const std::string node = nodePath(device.number);
        ::mkfifo(node.c_str(), 0600);
        readers_[device.number] = UniqueFd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ::chmod(node.c_str(), device.nodeMode);
        folders_[device.number] = usbFolder;
    }

    void remove(int number) {
        std::filesystem::remove(sysfsRoot() + "/class/hidraw/hidraw" + std::to_string(number));
        std::error_code ignored;
        std::filesystem::remove_all(folders_[number], ignored);
        std::filesystem::remove(nodePath(number), ignored);
        readers_.erase(number);
    }

    // The node stays listed, but nothing takes its reports any more.
    void closeReader(int number) { readers_.erase(number); }

    // Reads from the node until count bytes came or the timeout passed.
    Bytes read(int number, size_t count, double timeoutSeconds = 5.0) {
        Bytes bytes;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        const int fd = readers_[number].get();
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            uint8_t buffer[4096];
            const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    // What the node holds now, without waiting.
    Bytes drain(int number) { return read(number, 1 << 20, 0.05); }

  private:
    std::string root_;
    std::map<int, UniqueFd> readers_;
    std::map<int, std::string> folders_;
};

}  // namespace kavro::test
