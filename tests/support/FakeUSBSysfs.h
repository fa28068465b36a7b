// A USB device tree laid out as sysfs lays it out, below a test's system root:
// each device folder lives under sys/devices/… and sys/bus/usb/devices/<name>
// links to it; its interfaces are sub-folders "<name>:1.<n>" with their
// network interfaces under net/.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/FileSystem.h"

namespace kavro::test {

class FakeUSBSysfs {
  public:
    explicit FakeUSBSysfs(std::string root) : root_(std::move(root)) {
        createDirectories(root_ + "/sys/bus/usb/devices");
    }

    // name: "1-2" (bus 1, port 2); ids as sysfs writes them ("067b").
    void addDevice(const std::string& name, const std::string& vendorHex, const std::string& productHex,
                   const std::vector<std::string>& netInterfaces = {}, const std::string& serial = "") {
        const std::string folder = deviceFolder(name);
        createDirectories(folder);
        writeFileAtomically(folder + "/idVendor", vendorHex + "\n");
        writeFileAtomically(folder + "/idProduct", productHex + "\n");
        if (!serial.empty()) writeFileAtomically(folder + "/serial", serial + "\n");
        writeFileAtomically(folder + "/product", "USB-USB Bridge\n");
        // The device's own interface folder, with or without a network interface on it.
        createDirectories(folder + "/" + name + ":1.0");
        for (const auto& interface : netInterfaces) addInterface(name, interface);
        ::symlink(folder.c_str(), link(name).c_str());
    }

    void addInterface(const std::string& device, const std::string& interface) {
        createDirectories(deviceFolder(device) + "/" + device + ":1.0/net/" + interface);
    }

    void removeInterfaces(const std::string& device) {
        std::filesystem::remove_all(deviceFolder(device) + "/" + device + ":1.0/net");
    }

    void removeDevice(const std::string& name) {
        ::unlink(link(name).c_str());
        std::filesystem::remove_all(deviceFolder(name));
    }

  private:
    std::string deviceFolder(const std::string& name) const {
        return root_ + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + name;
    }
    std::string link(const std::string& name) const { return root_ + "/sys/bus/usb/devices/" + name; }

    std::string root_;
};

}  // namespace kavro::test
