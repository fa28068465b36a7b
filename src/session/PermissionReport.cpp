#include "session/PermissionReport.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/PermissionProbes.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

PermissionReport::Status grantedWhen(bool condition) {
    return condition ? PermissionReport::Status::granted : PermissionReport::Status::required;
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

PermissionReport PermissionReport::current(const platform::PermissionProbes& probes,
                                           platform::ServiceManager& serviceManager) {
    PermissionReport report;
    report.screenRecording = grantedWhen(probes.canCaptureScreen());
    report.accessibility = grantedWhen(probes.canControlInput());
    report.privilegedService = grantedWhen(isPrivilegedServiceInstalled(serviceManager));
    report.systemAudio = report.screenRecording == Status::granted ? Status::granted : Status::required;
    report.screenRecordingPrompt = probes.screenCapturePrompt();
    report.accessibilityPrompt = probes.inputControlPrompt();
    return report;
}

std::string PermissionReport::summary() const {
    return "screen=" + rawString(screenRecording) + " accessibility=" + rawString(accessibility) +
           " service=" + rawString(privilegedService) + " input_monitoring=" + rawString(inputMonitoring) +
           " finder_automation=" + rawString(appleEventsFinder) + " system_audio=" + rawString(systemAudio) +
           " usb_hid=" + rawString(usbHID);
}

bool PermissionReport::hasMissingCorePermission() const {
    return screenRecording != Status::granted || accessibility != Status::granted ||
           privilegedService != Status::granted;
}

PermissionState PermissionReport::permissionState() const {
    if (screenRecording == Status::granted && accessibility == Status::granted)
        return PermissionState::granted;
    if (screenRecording == Status::required || accessibility == Status::required)
        return PermissionState::required;
    return PermissionState::unknown;
}

bool PermissionReport::isPrivilegedServiceInstalled(platform::ServiceManager& serviceManager) {
    const platform::ServiceJob job = startupJob(usbServerJobLabel);
    const auto path = serviceManager.installedDefinitionPath(job);
    if (!path) return false;
    const auto definition = serviceManager.readDefinition(*path);
    if (!definition || definition->programArguments.empty()) return false;
    const auto& arguments = definition->programArguments;
    return isExecutableFile(arguments.front()) &&
           std::vector<std::string>(arguments.begin() + 1, arguments.end()) == job.arguments;
}

}  // namespace kavro
