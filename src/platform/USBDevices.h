// The USB devices attached to this machine, as the USB registry describes
// them: ids, location, names, what hangs below each device and the network
// interfaces that belong to it; and the re-enumeration of exactly one device.
// Sampled on each call, no state kept; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::platform {

struct USBDeviceDescription {
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    std::string serialNumber;
    std::string productName;
    std::string manufacturer;
    // The registry's name of the device ("1-2.3" in sysfs).
    std::string registryName;
    // The network interfaces of the device, each once, in the order found.
    std::vector<std::string> bsdNames;
    // Bus in the top byte, then one nibble per port from the root ("1-2.3": 0x01230000).
    uint32_t locationID = 0;
    // Changes when the device enumerates anew (bus and device number); 0 when unknown.
    uint64_t registryEntryID = 0;
    uint32_t hidDescendantCount = 0;
    // A heuristic count of network nodes below the device (logged, never compared).
    uint32_t networkDescendantCount = 0;
    // "none", "descendant", "network-ancestry" or "descendant+network-ancestry".
    std::string bsdDiscoverySource = "none";
    // At most 40 entries "class:name if=class/subclass/protocol", one per node visited.
    std::vector<std::string> descendantClasses;

    bool operator==(const USBDeviceDescription&) const = default;
};

inline constexpr const char* usbRecoveryErrorDomain = "com.brenlow.kavro.usb-recovery";

struct USBRecoveryError {
    std::string domain = usbRecoveryErrorDomain;
    int64_t code = 0;
    std::string localizedDescription;

    bool operator==(const USBRecoveryError&) const = default;
};

class USBDeviceRegistry {
  public:
    virtual ~USBDeviceRegistry() = default;
    // Every attached device with these ids, in registry-name order; empty when none matches.
    virtual std::vector<USBDeviceDescription> devicesMatching(uint16_t vendorID,
                                                              uint16_t productID) const = 0;
    // The USB device above a network interface (fallback ids 0); none for an empty
    // name, an unknown interface or one that sits on no USB device.
    virtual std::optional<USBDeviceDescription> deviceForInterfaceName(
        const std::string& interfaceName) const = 0;
    // Re-enumerates the one device with these ids whose location (0: any) and
    // serial number (empty: any) match: its drivers let go of it and match it
    // afresh, so its network interface is created anew. Needs root. None on
    // success; otherwise why nothing was done (code 17 when zero or several
    // devices match, 1 without root).
    virtual std::optional<USBRecoveryError> reenumerate(uint16_t vendorID, uint16_t productID,
                                                        uint32_t locationID,
                                                        const std::string& serialNumber) const = 0;
};

// The bridge cable's ids.
inline constexpr uint16_t bridgeCableVendorID = 0x067B;
inline constexpr uint16_t bridgeCableProductID = 0x27A5;
inline constexpr uint32_t maximumDescendantClasses = 40;

}  // namespace kavro::platform
