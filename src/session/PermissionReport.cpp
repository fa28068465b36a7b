#include "session/PermissionReport.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/FileSystem.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "platform/PermissionProbes.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

PermissionReport::Status grantedWhen(bool condition) {
    return condition ? PermissionReport::Status::granted : PermissionReport::Status::required;
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

PermissionReport PermissionReport::current(const platform::PermissionProbes& probes) {
    PermissionReport report;
    report.screenRecording = grantedWhen(probes.canCaptureScreen());
    report.accessibility = grantedWhen(probes.canControlInput());
    report.privilegedService = grantedWhen(isPrivilegedServiceInstalled());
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

std::string PermissionReport::privilegedServiceDefinitionPath() {
    return Paths::systemServiceDirectory() + "/" + usbServerJobLabel + ".plist";
}

std::string PermissionReport::privilegedServiceExecutablePath() {
    return Paths::system("/usr/bin/kavro");
}

bool PermissionReport::isPrivilegedServiceInstalled() {
    const std::string definitionPath = privilegedServiceDefinitionPath();
    const std::string executablePath = privilegedServiceExecutablePath();
    if (::access(definitionPath.c_str(), F_OK) != 0) return false;
    if (!isExecutableFile(executablePath)) return false;
    const auto contents = readFile(definitionPath, 1u << 20);
    if (!contents) return false;
    // The job definition's property-list form on this system is JSON.
    const auto definition = parseJSON(*contents);
    if (!definition || !definition->is_object()) return false;
    const auto label = definition->find("Label");
    if (label == definition->end() || !label->is_string() || label->get<std::string>() != usbServerJobLabel) {
        return false;
    }
    const auto managed = definition->find("KAVROInstallerManaged");
    if (managed == definition->end() || !managed->is_boolean() || !managed->get<bool>()) return false;
    const auto arguments = definition->find("ProgramArguments");
    if (arguments == definition->end() || !arguments->is_array() || arguments->empty()) return false;
    for (const auto& argument : *arguments) {
        if (!argument.is_string()) return false;
    }
    return arguments->front().get<std::string>() == executablePath;
}

}  // namespace kavro
