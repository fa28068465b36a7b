#include "platform/linux/system/SysfsUSBDevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

constexpr size_t attributeLimitBytes = 4096;
// ARPHRD_ETHER: the interfaces that count as Ethernet links of a device.
constexpr const char* ethernetInterfaceType = "1";

std::string usbDevicesFolder() {
    return Paths::system("/sys/bus/usb/devices");
}

std::string networkClassFolder() {
    return Paths::system("/sys/class/net");
}

std::optional<std::vector<std::string>> listFolder(const std::string& folder) {
    const DirectoryHandle directory(::opendir(folder.c_str()));
    if (!directory) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> entriesOf(const std::string& folder) {
    return listFolder(folder).value_or(std::vector<std::string>{});
}

std::string attribute(const std::string& folder, const std::string& name) {
    return trimmed(readFile(joinPath(folder, name), attributeLimitBytes).value_or(""));
}

std::optional<uint32_t> hexNumber(const std::string& text, size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

// sysfs writes the ids as four hexadecimal digits.
std::optional<uint16_t> hexID(const std::string& text) {
    auto value = hexNumber(text, 4);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

// Interface folders ("1-2:1.0") and devices behind a hub port ("1-2.1") are
// listed beside the devices and inside them.
bool isInterfaceName(const std::string& name) {
    return name.find(':') != std::string::npos;
}

// "1-2.3": bus 1, ports 2 and 3; the registry's location layout (bus in the
// top byte, one nibble per port below it). Ports above 15 saturate.
uint32_t locationIDForName(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0) return 0;
    auto bus = parseUInt64(name.substr(0, dash));
    if (!bus) return 0;
    uint32_t location = static_cast<uint32_t>(std::min<uint64_t>(*bus, 0xFF)) << 24;
    int shift = 20;
    for (const auto& port : split(name.substr(dash + 1), '.')) {
        auto number = parseUInt64(port);
        if (!number) return 0;
        if (shift < 0) break;
        location |= static_cast<uint32_t>(std::min<uint64_t>(*number, 0xF)) << shift;
        shift -= 4;
    }
    return location;
}

struct DescendantWalk {
    uint32_t hidCount = 0;
    uint32_t networkCount = 0;
    std::vector<std::string> classes;
    std::vector<std::string> bsdNames;

    bool addName(const std::string& name) {
        if (name.empty() || std::find(bsdNames.begin(), bsdNames.end(), name) != bsdNames.end()) return false;
        bsdNames.push_back(name);
        return true;
    }
};

bool isEthernetInterface(const std::string& interfaceFolder) {
    return attribute(interfaceFolder, "type") == ethernetInterfaceType;
}

// One node of the walk: its class (the bound driver, or what the node is),
// its name and, for an interface, its class triple.
void visitNode(DescendantWalk& walk, const std::string& className, const std::string& registryName,
               uint32_t interfaceClass, uint32_t interfaceSubClass, uint32_t interfaceProtocol,
               const std::string& bsdName, bool ethernet) {
    const std::string matchText = toLowerASCII(className + " " + registryName);
    auto has = [&](const char* word) { return contains(matchText, word); };
    if (interfaceClass == 3 || has("hid") || has("keyboard") || has("mouse")) walk.hidCount += 1;
    if (interfaceClass == 2 || interfaceClass == 10 || interfaceClass == 224 || has("rndis") || has("ncm") ||
        has("ecm") || has("ethernet") || has("network")) {
        walk.networkCount += 1;
    }
    if (walk.classes.size() < maximumDescendantClasses) {
        walk.classes.push_back(className + ":" + registryName + " if=" + std::to_string(interfaceClass) +
                               "/" + std::to_string(interfaceSubClass) + "/" +
                               std::to_string(interfaceProtocol));
    }
    if (walk.addName(bsdName) && ethernet) walk.networkCount += 1;
}

void walkDevice(DescendantWalk& walk, const std::string& folder, const std::string& name);

void walkInterface(DescendantWalk& walk, const std::string& folder, const std::string& name) {
    const std::string driver = lastPathComponent(realPath(joinPath(folder, "driver")));
    auto number = [&](const char* attributeName) {
        return hexNumber(attribute(folder, attributeName), 2).value_or(0);
    };
    visitNode(walk, driver.empty() ? "usb_interface" : driver, name, number("bInterfaceClass"),
              number("bInterfaceSubClass"), number("bInterfaceProtocol"), "", false);
    const std::string netFolder = joinPath(folder, "net");
    for (const auto& interface : entriesOf(netFolder)) {
        const std::string interfaceFolder = joinPath(netFolder, interface);
        visitNode(walk, "net", interface, 0, 0, 0, interface, isEthernetInterface(interfaceFolder));
    }
}

void walkDevice(DescendantWalk& walk, const std::string& folder, const std::string& name) {
    for (const auto& child : entriesOf(folder)) {
        const std::string childFolder = joinPath(folder, child);
        if (startsWith(child, name + ":")) {
            walkInterface(walk, childFolder, child);
        } else if (startsWith(child, name + ".") && !isInterfaceName(child)) {
            visitNode(walk, "usb_device", child, 0, 0, 0, "", false);
            walkDevice(walk, childFolder, child);
        }
    }
}

// Network interfaces anywhere below the device that the walk did not meet
// (an interface the kernel hangs elsewhere in the tree): /sys/class/net entries
// whose folder lies inside the device's.
void addNetworkAncestry(DescendantWalk& walk, const std::string& deviceFolder) {
    const std::string device = realPath(deviceFolder);
    if (device.empty()) return;
    for (const auto& interface : entriesOf(networkClassFolder())) {
        const std::string interfaceFolder = realPath(joinPath(networkClassFolder(), interface));
        if (!startsWith(interfaceFolder, device + "/")) continue;
        if (!isEthernetInterface(interfaceFolder)) continue;
        if (walk.addName(interface)) walk.networkCount += 1;
    }
}

USBDeviceDescription describe(const std::string& folder, const std::string& name, uint16_t fallbackVendorID,
                              uint16_t fallbackProductID) {
    USBDeviceDescription device;
    device.vendorID = hexID(attribute(folder, "idVendor")).value_or(fallbackVendorID);
    device.productID = hexID(attribute(folder, "idProduct")).value_or(fallbackProductID);
    device.locationID = locationIDForName(name);
    device.serialNumber = attribute(folder, "serial");
    device.productName = attribute(folder, "product");
    device.manufacturer = attribute(folder, "manufacturer");
    device.registryName = name;
    const auto bus = parseUInt64(attribute(folder, "busnum"));
    const auto number = parseUInt64(attribute(folder, "devnum"));
    if (bus && number) device.registryEntryID = (*bus << 32) | (*number & 0xFFFFFFFFu);

    DescendantWalk walk;
    walkDevice(walk, folder, name);
    const size_t before = walk.bsdNames.size();
    addNetworkAncestry(walk, folder);
    const size_t after = walk.bsdNames.size();
    device.bsdDiscoverySource = after == 0 ? "none"
                                : after > before
                                    ? (before == 0 ? "network-ancestry" : "descendant+network-ancestry")
                                    : "descendant";
    device.hidDescendantCount = walk.hidCount;
    device.networkDescendantCount = walk.networkCount;
    device.bsdNames = std::move(walk.bsdNames);
    device.descendantClasses = std::move(walk.classes);
    return device;
}

struct DeviceEntry {
    std::string name;
    std::string folder;
};

std::optional<std::vector<DeviceEntry>> matchingEntries(uint16_t vendorID, uint16_t productID) {
    const std::string root = usbDevicesFolder();
    auto names = listFolder(root);
    if (!names) return std::nullopt;
    std::vector<DeviceEntry> entries;
    for (const auto& name : *names) {
        if (isInterfaceName(name)) continue;
        const std::string folder = joinPath(root, name);
        const auto vendor = hexID(attribute(folder, "idVendor"));
        const auto product = hexID(attribute(folder, "idProduct"));
        if (!vendor || !product || *vendor != vendorID || *product != productID) continue;
        entries.push_back({name, folder});
    }
    return entries;
}

// Writes one value to a device attribute through the device's folder, never
// creating the attribute or following a link in its place.
int writeDeviceAttribute(int folderFd, const char* name, const char* value) {
    UniqueFd file(::openat(folderFd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return errno;
    if (!writeAllToDescriptor(file.get(), value)) return errno != 0 ? errno : EIO;
    return 0;
}

USBRecoveryError recoveryError(int64_t code, std::string description) {
    return USBRecoveryError{usbRecoveryErrorDomain, code, std::move(description)};
}

}  // namespace

std::vector<USBDeviceDescription> SysfsUSBDeviceRegistry::devicesMatching(uint16_t vendorID,
                                                                          uint16_t productID) const {
    std::vector<USBDeviceDescription> devices;
    for (const auto& entry : matchingEntries(vendorID, productID).value_or(std::vector<DeviceEntry>{})) {
        devices.push_back(describe(entry.folder, entry.name, vendorID, productID));
    }
    return devices;
}

std::optional<USBDeviceDescription> SysfsUSBDeviceRegistry::deviceForInterfaceName(
    const std::string& interfaceName) const {
    if (interfaceName.empty() || interfaceName == "." || interfaceName == ".." ||
        interfaceName.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::string folder = realPath(joinPath(networkClassFolder(), interfaceName));
    const std::string top = realPath(Paths::system("/sys"));
    while (!folder.empty() && folder != top && folder != "/") {
        const std::string name = lastPathComponent(folder);
        if (!isInterfaceName(name) && !attribute(folder, "idVendor").empty() &&
            !attribute(folder, "idProduct").empty()) {
            return describe(folder, name, 0, 0);
        }
        folder = parentPath(folder);
    }
    return std::nullopt;
}

std::optional<USBRecoveryError> SysfsUSBDeviceRegistry::reenumerate(uint16_t vendorID, uint16_t productID,
                                                                    uint32_t locationID,
                                                                    const std::string& serialNumber) const {
    if (::geteuid() != 0) return recoveryError(1, "USB re-enumeration requires root privileges");
    auto entries = matchingEntries(vendorID, productID);
    if (!entries) {
        const int error = errno;
        return USBRecoveryError{"errno", error,
                                "USB device listing failed: " + std::string(std::strerror(error))};
    }
    std::vector<DeviceEntry> targets;
    for (const auto& entry : *entries) {
        if (locationID != 0 && locationIDForName(entry.name) != locationID) continue;
        if (!serialNumber.empty() && attribute(entry.folder, "serial") != serialNumber) continue;
        targets.push_back(entry);
    }
    if (targets.size() != 1) {
        return recoveryError(
            17, "Expected exactly one USB reset target, found " + std::to_string(targets.size()));
    }
    // Taking the device's authorisation away unbinds every driver of it and
    // removes its interfaces; giving it back chooses a configuration and
    // matches drivers afresh, as a new attachment would.
    UniqueFd folder(::open(targets.front().folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        const int error = errno;
        return recoveryError(
            5, "USB device capture failed errno=" + std::to_string(error) + " " + std::strerror(error));
    }
    if (int error = writeDeviceAttribute(folder.get(), "authorized", "0")) {
        return recoveryError(
            5, "USB device capture failed errno=" + std::to_string(error) + " " + std::strerror(error));
    }
    // A device left without authorisation stays unusable until it is re-plugged.
    int error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        error = writeDeviceAttribute(folder.get(), "authorized", "1");
        if (error == 0) return std::nullopt;
        ::usleep(50 * 1000);
    }
    return recoveryError(
        5, "USB device release failed errno=" + std::to_string(error) + " " + std::strerror(error));
}

}  // namespace kavro::platform
