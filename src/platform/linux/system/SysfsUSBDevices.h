// The USB registry on Linux: sysfs below Paths::system("/sys"); a device is
// re-enumerated by clearing and setting its "authorized" attribute.
#pragma once

#include "platform/USBDevices.h"

namespace kavro::platform {

class SysfsUSBDeviceRegistry final : public USBDeviceRegistry {
  public:
    std::vector<USBDeviceDescription> devicesMatching(uint16_t vendorID, uint16_t productID) const override;
    std::optional<USBDeviceDescription> deviceForInterfaceName(
        const std::string& interfaceName) const override;
    std::optional<USBRecoveryError> reenumerate(uint16_t vendorID, uint16_t productID, uint32_t locationID,
                                                const std::string& serialNumber) const override;
};

}  // namespace kavro::platform
