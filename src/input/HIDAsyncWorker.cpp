#include "input/HIDAsyncWorker.h"

#include <cstdio>

namespace kavro {

std::string HIDDeviceIdentity::description() const {
    char text[32];
    std::snprintf(text, sizeof text, "VID_%04X&PID_%04X", static_cast<unsigned>(vendorID),
                  static_cast<unsigned>(productID));
    return text;
}

void UnavailableHIDAsyncWorker::start(HIDDeviceIdentity identity, SessionGeneration generation,
                                      EventHandler handler) {
    stop(false);
    {
        std::lock_guard guard(lock_);
        generation_ = generation;
        handler_ = handler;
    }
    if (handler)
        handler(HIDAsyncEvent::unavailable("HID emulator not supported: " + identity.description()),
                generation);
}

void UnavailableHIDAsyncWorker::stop(bool) {
    std::optional<SessionGeneration> generation;
    EventHandler handler;
    {
        std::lock_guard guard(lock_);
        generation = generation_;
        handler = std::move(handler_);
        generation_.reset();
        handler_ = nullptr;
    }
    if (generation && handler) handler(HIDAsyncEvent::unavailable("stopped"), *generation);
}

}  // namespace kavro
