// A USB device tree laid out as sysfs lays it out, below a test's system root:
// each device folder lives under sys/devices/… and sys/bus/usb/devices/<name>
// links to it; its interfaces are sub-folders "<name>:1.<n>" with their
// network interfaces under net/, and sys/class/net/<interface> links to each
// network interface's folder.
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
        createDirectories(root_ + "/sys/class/net");
        createDirectories(root_ + "/sys/bus/usb/drivers/rndis_host");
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
        writeFileAtomically(folder + "/busnum", name.substr(0, name.find('-')) + "\n");
        writeFileAtomically(folder + "/devnum", std::to_string(++deviceNumber_) + "\n");
        writeFileAtomically(folder + "/authorized", "1\n");
        // The device's own interface folder, bound to the RNDIS driver, with or
        // without a network interface on it.
        const std::string interface = folder + "/" + name + ":1.0";
        createDirectories(interface);
        writeFileAtomically(interface + "/bInterfaceClass", "e0\n");
        writeFileAtomically(interface + "/bInterfaceSubClass", "01\n");
        writeFileAtomically(interface + "/bInterfaceProtocol", "03\n");
        std::filesystem::create_symlink(root_ + "/sys/bus/usb/drivers/rndis_host", interface + "/driver");
        for (const auto& net : netInterfaces) addInterface(name, net);
        ::symlink(folder.c_str(), link(name).c_str());
    }

    void addInterface(const std::string& device, const std::string& interface) {
        addNetworkFolder(deviceFolder(device) + "/" + device + ":1.0/net/" + interface, interface);
    }

    // A network interface below the device but outside its interface folders'
    // net/ (found only by looking from the interface up to the device).
    void addDetachedInterface(const std::string& device, const std::string& interface) {
        addNetworkFolder(deviceFolder(device) + "/" + device + ":1.0/gadget/net/" + interface, interface);
    }

    void removeInterfaces(const std::string& device) {
        for (const auto& entry : std::filesystem::directory_iterator(root_ + "/sys/class/net")) {
            std::error_code error;
            auto target = std::filesystem::read_symlink(entry.path(), error);
            if (!error && target.string().rfind(deviceFolder(device) + "/", 0) == 0)
                std::filesystem::remove(entry.path());
        }
        std::filesystem::remove_all(deviceFolder(device) + "/" + device + ":1.0/net");
        std::filesystem::remove_all(deviceFolder(device) + "/" + device + ":1.0/gadget");
    }

    void removeDevice(const std::string& name) {
        removeInterfaces(name);
        ::unlink(link(name).c_str());
        std::filesystem::remove_all(deviceFolder(name));
    }

    std::string deviceFolder(const std::string& name) const {
        return root_ + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + name;
    }
    std::string attribute(const std::string& device, const std::string& name) const {
        return readFile(deviceFolder(device) + "/" + name).value_or("");
    }

  private:
    void addNetworkFolder(const std::string& folder, const std::string& interface) {
        createDirectories(folder);
        writeFileAtomically(folder + "/type", "1\n");
        ::symlink(folder.c_str(), (root_ + "/sys/class/net/" + interface).c_str());
    }
    std::string link(const std::string& name) const { return root_ + "/sys/bus/usb/devices/" + name; }

    std::string root_;
    int deviceNumber_ = 1;
};

}  // namespace kavro::test
