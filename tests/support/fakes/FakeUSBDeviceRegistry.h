// The USB devices the test lists; re-enumeration always fails.
#pragma once

#include <vector>

#include "platform/USBDevices.h"

namespace kavro::test {

class FakeUSBDeviceRegistry final : public platform::USBDeviceRegistry {
  public:
    std::vector<platform::USBDeviceDescription> devicesMatching(uint16_t, uint16_t) const override {
        return devices;
    }
    std::optional<platform::USBDeviceDescription> deviceForInterfaceName(const std::string&) const override {
        return std::nullopt;
    }
    std::optional<platform::USBRecoveryError> reenumerate(uint16_t, uint16_t, uint32_t,
                                                          const std::string&) const override {
        return platform::USBRecoveryError{};
    }

    std::vector<platform::USBDeviceDescription> devices;
};

}  // namespace kavro::test
