#include "session/SystemPermissionServices.h"

#include "platform/PermissionProbes.h"
#include "platform/SystemSettings.h"

namespace kavro {

SystemPermissionServices::SystemPermissionServices() : settingsQueue_("com.kavro.settings") {}

SystemPermissionServices::~SystemPermissionServices() {
    settingsQueue_.stop();
}

PermissionReport SystemPermissionServices::currentReport() {
    return PermissionReport::current();
}

bool SystemPermissionServices::preflightScreenCapture() {
    return platform::permissionProbes()->canCaptureScreen();
}

bool SystemPermissionServices::isAccessibilityTrusted() {
    return platform::permissionProbes()->canControlInput();
}

bool SystemPermissionServices::isPrivilegedServiceInstalled() {
    return PermissionReport::isPrivilegedServiceInstalled();
}

void SystemPermissionServices::openPrivacySettings(const std::string& anchor) {
    openSystemSettings(platform::privacySettingsURLs(anchor));
}

void SystemPermissionServices::openSystemSettings(const std::vector<std::string>& urls) {
    settingsQueue_.post([urls] { platform::openSystemSettings(urls); });
}

}  // namespace kavro
