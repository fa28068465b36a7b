// Interim: the permission report's interface as the composition root's
// branch defines it (session/PermissionReport.h), so that the lifecycle and
// permission controllers build before that branch lands. Replaced by the real
// header on merge.
#pragma once

#include <string>

#include "model/EnumTraits.h"
#include "model/StateEnums.h"

namespace kavro {

struct PermissionReport {
    enum class Status { granted, required, unavailable, unknown };

    Status screenRecording = Status::unknown;
    Status accessibility = Status::unknown;
    Status privilegedService = Status::unknown;
    Status inputMonitoring = Status::unknown;
    Status appleEventsFinder = Status::unknown;
    Status systemAudio = Status::unknown;
    Status usbHID = Status::unknown;

    std::string summary() const;
    PermissionState permissionState() const;

    bool operator==(const PermissionReport&) const = default;
};

template <>
struct EnumTraits<PermissionReport::Status> {
    static constexpr std::array<std::string_view, 4> rawValues = {"granted", "required", "unavailable",
                                                                  "unknown"};
};

inline std::string PermissionReport::summary() const {
    return "screen=" + rawString(screenRecording) + " accessibility=" + rawString(accessibility) +
           " service=" + rawString(privilegedService) + " input_monitoring=" + rawString(inputMonitoring) +
           " finder_automation=" + rawString(appleEventsFinder) + " system_audio=" + rawString(systemAudio) +
           " usb_hid=" + rawString(usbHID);
}

inline PermissionState PermissionReport::permissionState() const {
    if (screenRecording == Status::granted && accessibility == Status::granted)
        return PermissionState::granted;
    if (screenRecording == Status::required || accessibility == Status::required) {
        return PermissionState::required;
    }
    return PermissionState::unknown;
}

}  // namespace kavro
