#include "platform/linux/SysfsUSBDevices.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

constexpr size_t attributeLimitBytes = 4096;

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

std::string attribute(const std::string& folder, const std::string& name) {
    return trimmed(readFile(joinPath(folder, name), attributeLimitBytes).value_or(""));
}

// sysfs writes the ids as four hexadecimal digits.
std::optional<uint16_t> hexID(const std::string& text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return static_cast<uint16_t>(value);
}

// The interfaces of device "1-2" are its sub-folders "1-2:<configuration>.<interface>".
std::vector<std::string> networkInterfacesOf(const std::string& deviceFolder, const std::string& deviceName) {
    std::set<std::string> names;
    for (const auto& entry : entriesOf(deviceFolder)) {
        if (!startsWith(entry, deviceName + ":")) continue;
        for (const auto& name : entriesOf(joinPath(joinPath(deviceFolder, entry), "net"))) names.insert(name);
    }
    return {names.begin(), names.end()};
}

}  // namespace

std::vector<USBDeviceDescription> SysfsUSBDeviceRegistry::devicesMatching(uint16_t vendorID,
                                                                          uint16_t productID) const {
    const std::string root = Paths::system("/sys/bus/usb/devices");
    std::vector<USBDeviceDescription> devices;
    for (const auto& name : entriesOf(root)) {
        // Interfaces ("1-2:1.0") are listed beside the devices.
        if (name.find(':') != std::string::npos) continue;
        const std::string folder = joinPath(root, name);
        const auto vendor = hexID(attribute(folder, "idVendor"));
        const auto product = hexID(attribute(folder, "idProduct"));
        if (!vendor || !product || *vendor != vendorID || *product != productID) continue;
        USBDeviceDescription device;
        device.vendorID = *vendor;
        device.productID = *product;
        device.serialNumber = attribute(folder, "serial");
        device.productName = attribute(folder, "product");
        device.manufacturer = attribute(folder, "manufacturer");
        device.registryName = name;
        device.bsdNames = networkInterfacesOf(folder, name);
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace kavro::platform
