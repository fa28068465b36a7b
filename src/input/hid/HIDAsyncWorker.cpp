#include "input/hid/HIDAsyncWorker.h"

#include <cstdio>

namespace kavro {

std::string HIDDeviceIdentity::description() const {
    char text[32];
    std::snprintf(text, sizeof text, "VID_%04X&PID_%04X", static_cast<unsigned>(vendorID),
                  static_cast<unsigned>(productID));
    return text;
}

}  // namespace kavro
