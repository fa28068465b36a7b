#include "platform/NetworkInterfaceProvider.h"

#include <array>

#include "base/Text.h"

namespace kavro::platform {

NetworkInterfaceKind interfaceKindForName(std::string_view name) {
    static constexpr std::array<std::string_view, 3> vpnPrefixes = {"utun", "ppp", "ipsec"};
    static constexpr std::array<std::string_view, 8> virtualPrefixes = {"awdl",    "llw", "bridge", "vmnet",
                                                                        "vboxnet", "gif", "stf",    "anpi"};
    // Linux names USB network functions usb0, enx<mac> or enp…u…; the last two share "en".
    static constexpr std::array<std::string_view, 2> ethernetPrefixes = {"en", "usb"};
    const std::string lower = toLowerASCII(name);
    for (auto prefix : vpnPrefixes) {
        if (startsWith(lower, prefix)) return NetworkInterfaceKind::vpn;
    }
    for (auto prefix : virtualPrefixes) {
        if (startsWith(lower, prefix)) return NetworkInterfaceKind::virtual_;
    }
    for (auto prefix : ethernetPrefixes) {
        if (startsWith(lower, prefix)) return NetworkInterfaceKind::ethernet;
    }
    return NetworkInterfaceKind::other;
}

}  // namespace kavro::platform
