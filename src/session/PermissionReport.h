// Which permissions and installed parts this machine has for remote control:
// screen capture, input control, the privileged USB service, and the derived
// system audio; the other fields are not determined here. A value sampled on
// demand (current()); nothing is cached. The composition root publishes one
// and stores its permission state in the runtime snapshot.
#pragma once

#include <string>

#include "model/EnumTraits.h"
#include "model/StateEnums.h"
#include "platform/PermissionProbes.h"
#include "platform/ServiceManager.h"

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
    // How the desktop asks for screen recording and input control (X11: nobody asks).
    platform::GrantPrompt screenRecordingPrompt = platform::GrantPrompt::none;
    platform::GrantPrompt accessibilityPrompt = platform::GrantPrompt::none;

    // Asks the probes and the installed-service check; never prompts.
    static PermissionReport current(const platform::PermissionProbes& probes,
                                    platform::ServiceManager& serviceManager);
    // "screen=<s> accessibility=<s> service=<s> input_monitoring=<s> finder_automation=<s> system_audio=<s>
    // usb_hid=<s>"
    std::string summary() const;
    // Screen capture, input control or the service is not granted.
    bool hasMissingCorePermission() const;
    PermissionState permissionState() const;

    // The service manager runs the USB link service from an installed definition
    // (start-up's or a package's) whose command is an executable file with the
    // service's role option.
    static bool isPrivilegedServiceInstalled(platform::ServiceManager& serviceManager);

    bool operator==(const PermissionReport&) const = default;
};

template <>
struct EnumTraits<PermissionReport::Status> {
    static constexpr auto rawValues = enumTable<PermissionReport::Status, std::string_view>(
        {"granted", "required", "unavailable", "unknown"});
};

}  // namespace kavro
