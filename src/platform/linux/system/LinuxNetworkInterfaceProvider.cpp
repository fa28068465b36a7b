#include "platform/linux/system/LinuxNetworkInterfaceProvider.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/CFree.h"
#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Socket.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

std::optional<std::vector<InterfaceAddressEntry>> systemInterfaceAddresses(int& error) {
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) {
        error = errno;
        return std::nullopt;
    }
    const CHandle<ifaddrs, freeifaddrs> list(first);
    std::vector<InterfaceAddressEntry> entries;
    for (const ifaddrs* item = list.get(); item != nullptr; item = item->ifa_next) {
        InterfaceAddressEntry entry;
        if (item->ifa_name != nullptr) entry.name = item->ifa_name;
        entry.flags = item->ifa_flags;
        if (item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_INET) {
            entry.address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr;
        }
        if (item->ifa_netmask != nullptr && item->ifa_netmask->sa_family == AF_INET) {
            entry.netmask = reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr;
        }
        entries.push_back(std::move(entry));
    }
    error = 0;
    return entries;
}

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// The last component of a symbolic link's target (sysfs links point into /sys/bus/... and /sys/devices/...).
std::string linkTargetName(const std::string& path) {
    char buffer[4096];
    ssize_t length = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0) return "";
    return lastPathComponent(std::string(buffer, static_cast<size_t>(length)));
}

std::string readValue(const std::string& path) {
    return trimmed(readFile(path, 64 * 1024).value_or(""));
}

std::string ueventValue(const std::string& uevent, std::string_view key) {
    for (const auto& line : split(uevent, '\n')) {
        if (startsWith(line, key) && line.size() > key.size() && line[key.size()] == '=') {
            return trimmed(line.substr(key.size() + 1));
        }
    }
    return "";
}

bool isTunnelHardwareType(const std::string& typeText) {
    constexpr int64_t ip6GreType = 823;  // ARPHRD_IP6GRE, absent from the C library's header
    static const std::set<int64_t> tunnelTypes = {ARPHRD_PPP,   ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_SIT,
                                                  ARPHRD_IPGRE, ip6GreType,    ARPHRD_NONE};
    auto type = parseInt64(typeText);
    return type && tunnelTypes.count(*type) > 0;
}

bool isSafeInterfaceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

LinuxNetworkInterfaceProvider::LinuxNetworkInterfaceProvider(std::string sysfsRoot, AddressSource addresses,
                                                             IndexLookup indexOf)
    : sysfsRoot_(std::move(sysfsRoot)), addresses_(std::move(addresses)), indexOf_(std::move(indexOf)) {
    if (!addresses_) addresses_ = systemInterfaceAddresses;
    if (!indexOf_) indexOf_ = [](const std::string& name) { return if_nametoindex(name.c_str()); };
}

std::string LinuxNetworkInterfaceProvider::sysfsRoot() const {
    return sysfsRoot_.empty() ? Paths::system("/sys/class/net") : sysfsRoot_;
}

InterfaceDescription LinuxNetworkInterfaceProvider::describe(const std::string& name) const {
    InterfaceDescription byName{interfaceKindForName(name), name};
    if (!isSafeInterfaceName(name)) return byName;
    const std::string folder = joinPath(sysfsRoot(), name);
    if (!exists(folder)) return byName;

    const std::string uevent = readFile(joinPath(folder, "uevent"), 64 * 1024).value_or("");
    const std::string deviceType = ueventValue(uevent, "DEVTYPE");
    if (exists(joinPath(folder, "wireless")) || exists(joinPath(folder, "phy80211")) ||
        deviceType == "wlan") {
        return {NetworkInterfaceKind::wifi, name};
    }
    if (exists(joinPath(folder, "tun_flags")) || deviceType == "wireguard" ||
        isTunnelHardwareType(readValue(joinPath(folder, "type")))) {
        return {NetworkInterfaceKind::vpn, name};
    }
    if (exists(joinPath(folder, "bridge")) || deviceType == "bridge") {
        return {NetworkInterfaceKind::virtual_, name};
    }
    const std::string driver = linkTargetName(joinPath(folder, "device/driver"));
    if (linkTargetName(joinPath(folder, "device/subsystem")) == "usb") {
        // The ranking looks for "usb" in the display name: this is what marks the bridge cable.
        return {NetworkInterfaceKind::ethernet, driver.empty() ? "USB Ethernet" : driver + " (USB)"};
    }
    if (!driver.empty()) byName.displayName = driver;
    return byName;
}

InterfaceCandidateListing LinuxNetworkInterfaceProvider::candidates() const {
    InterfaceCandidateListing listing;
    int error = 0;
    auto entries = addresses_(error);
    if (!entries || entries->empty()) {
        listing.enumerationErrno = entries ? 0 : error;
        return listing;
    }
    std::set<std::string> seen;
    for (const auto& entry : *entries) {
        if (entry.name.empty() || !entry.address || !entry.netmask) continue;
        NetworkInterfaceCandidate candidate;
        candidate.name = entry.name;
        candidate.ipAddress = ipv4String(*entry.address);
        candidate.subnetMask = ipv4String(*entry.netmask);
        if (candidate.ipAddress.empty() || candidate.subnetMask.empty()) continue;
        if (!seen.insert(candidate.name + "|" + candidate.ipAddress).second) continue;
        InterfaceDescription description = describe(entry.name);
        candidate.displayName = description.displayName;
        candidate.kind = description.kind;
        candidate.interfaceIndex = indexOf_(entry.name);
        candidate.isUp = (entry.flags & IFF_UP) != 0;
        candidate.isRunning = (entry.flags & IFF_RUNNING) != 0;
        candidate.isLoopback = (entry.flags & IFF_LOOPBACK) != 0;
        candidate.isPointToPoint = (entry.flags & IFF_POINTOPOINT) != 0;
        listing.candidates.push_back(std::move(candidate));
    }
    return listing;
}

}  // namespace kavro::platform
