// The device side of the USB HID emulator route: find an attached HID device
// by vendor and product id, open it, write output reports to it, close it.
// One owner drives it (the emulator worker's queue); implementations guard
// their own state anyway. The Linux implementation uses hidraw; tests use a
// recording fake.
#pragma once

#include <stdexcept>
#include <string>

#include "model/Bytes.h"

namespace kavro::platform {

class HIDTransportError : public std::runtime_error {
  public:
    enum class Kind { notAvailable, openFailed, sendFailed };

    HIDTransportError(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const { return what(); }
    bool operator==(const HIDTransportError& other) const {
        return kind_ == other.kind_ && description() == other.description();
    }

  private:
    Kind kind_;
};

class HIDDeviceTransport {
  public:
    virtual ~HIDDeviceTransport() = default;
    // Closes what is open, then opens the first matching device and describes
    // it: "VID_35E6&PID_2402 product=… manufacturer=…" ("-" for a missing
    // text). Throws HIDTransportError: notAvailable when none is attached,
    // openFailed when one is but cannot be opened; nothing is held then.
    virtual std::string open(int vendorID, int productID) = 0;
    // One frame as one output report. Throws sendFailed, also when nothing is
    // open ("HID device is not open").
    virtual void sendReport(const Bytes& frame) = 0;
    virtual void close() = 0;
    // The open device is still attached; false when nothing is open.
    virtual bool isAttached() = 0;
};

}  // namespace kavro::platform
