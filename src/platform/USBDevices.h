// The USB devices attached to this machine, as the USB registry describes
// them: ids, names and the network interfaces that sit on the device. Sampled
// on each call; an unreadable registry lists nothing. Any thread.
#pragma once

#include <cstdint>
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
    // The network interfaces on the device's own interfaces, each once, sorted.
    std::vector<std::string> bsdNames;

    bool operator==(const USBDeviceDescription&) const = default;
};

class USBDeviceRegistry {
  public:
    virtual ~USBDeviceRegistry() = default;
    // Every attached device with these ids, in registry-name order; empty when none matches.
    virtual std::vector<USBDeviceDescription> devicesMatching(uint16_t vendorID,
                                                              uint16_t productID) const = 0;
};

// The bridge cable's ids.
inline constexpr uint16_t bridgeCableVendorID = 0x067B;
inline constexpr uint16_t bridgeCableProductID = 0x27A5;

}  // namespace kavro::platform
