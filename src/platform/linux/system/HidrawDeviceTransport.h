// The HID device transport on Linux hidraw: the device is found among
// <sysfs>/class/hidraw/*/device by the HID_ID of its uevent, its node
// <dev>/hidrawN is opened for writing, and each frame is written as one
// output report, prefixed with the report-id byte the report descriptor
// calls for (0 for a device without numbered reports, which the kernel drops,
// so the device receives the frame as it stands). Every open looks again, so
// a device plugged in later or on another node is found. Guarded by its own
// lock; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/UniqueFd.h"
#include "platform/HIDDevices.h"

namespace kavro::platform {

// The output report frames go out as: the report-id byte to write first and
// the report's size in bytes (without the id).
struct HIDOutputReport {
    uint8_t reportID = 0;
    size_t sizeBytes = 0;

    bool operator==(const HIDOutputReport&) const = default;
};

// The largest output report of a report descriptor; none when it declares no
// output.
std::optional<HIDOutputReport> largestOutputReport(const std::string& reportDescriptor);

class HidrawDeviceTransport final : public HIDDeviceTransport {
  public:
    // sysfsRoot: where sysfs is mounted ("/sys"); deviceRoot: where the nodes are ("/dev").
    HidrawDeviceTransport(std::string sysfsRoot, std::string deviceRoot);
    ~HidrawDeviceTransport() override;

    Result<std::string, HIDTransportError> open(int vendorID, int productID) override;
    std::optional<HIDTransportError> sendReport(const Bytes& frame) override;
    void close() override;
    bool isAttached() override;

  private:
    struct Candidate;

    std::optional<Candidate> findDevice(int vendorID, int productID) const;

    const std::string sysfsRoot_;
    const std::string deviceRoot_;
    std::mutex lock_;
    UniqueFd fd_;
    std::string entryName_;  // "hidraw3" while open
    std::string nodePath_;
    std::string hidID_;
    uint8_t reportID_ = 0;
};

}  // namespace kavro::platform
