// The device side of the USB HID emulator route: find an attached HID device
// by vendor and product id, open it, write output reports to it, close it.
// One owner drives it (the emulator worker's queue); implementations guard
// their own state anyway. Failures are returned, never thrown. The Linux
// implementation uses hidraw; tests use a recording fake.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/Result.h"
#include "model/Bytes.h"

namespace kavro::platform {

class HIDTransportError {
  public:
    enum class Kind { notAvailable, openFailed, sendFailed };

    HIDTransportError(Kind kind, std::string description)
        : kind_(kind), description_(std::move(description)) {}
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    bool operator==(const HIDTransportError&) const = default;

  private:
    Kind kind_;
    std::string description_;
};

class HIDDeviceTransport {
  public:
    virtual ~HIDDeviceTransport() = default;
    // Closes what is open, then opens the first matching device and describes
    // it: "VID_35E6&PID_2402 product=… manufacturer=…" ("-" for a missing
    // text). Fails notAvailable when none is attached, openFailed when one
    // is but cannot be opened; nothing is held then.
    virtual Result<std::string, HIDTransportError> open(int vendorID, int productID) = 0;
    // One frame as one output report; sendFailed when it does not go out,
    // also when nothing is open ("HID device is not open").
    virtual std::optional<HIDTransportError> sendReport(const Bytes& frame) = 0;
    virtual void close() = 0;
    // The open device is still attached; false when nothing is open.
    virtual bool isAttached() = 0;
};

}  // namespace kavro::platform
