// The USB registry on Linux: sysfs below Paths::system("/sys/bus/usb/devices"),
// a device's network interfaces from its interfaces' net/ folders.
#pragma once

#include "platform/USBDevices.h"

namespace kavro::platform {

class SysfsUSBDeviceRegistry final : public USBDeviceRegistry {
  public:
    std::vector<USBDeviceDescription> devicesMatching(uint16_t vendorID, uint16_t productID) const override;
};

}  // namespace kavro::platform
