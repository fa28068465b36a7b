#include "session/SystemPermissionServices.h"

#include "platform/PermissionProbes.h"
#include "platform/SystemSettings.h"

namespace kavro {

SystemPermissionServices::SystemPermissionServices(std::shared_ptr<const platform::PermissionProbes> probes,
                                                   std::shared_ptr<platform::SystemSettingsOpener> settings,
                                                   std::shared_ptr<platform::ServiceManager> serviceManager)
    : probes_(std::move(probes)),
      settings_(std::move(settings)),
      serviceManager_(std::move(serviceManager)),
      settingsQueue_("com.kavro.settings") {}

SystemPermissionServices::~SystemPermissionServices() {
    settingsQueue_.stop();
}

PermissionReport SystemPermissionServices::currentReport() {
    return PermissionReport::current(*probes_, *serviceManager_);
}

bool SystemPermissionServices::preflightScreenCapture() {
    return probes_->canCaptureScreen();
}

void SystemPermissionServices::requestScreenCapture() {
    probes_->requestScreenCapture();
}

void SystemPermissionServices::requestAccessibility(platform::InputControlRequest request) {
    probes_->requestInputControl(request);
}

bool SystemPermissionServices::isAccessibilityTrusted() {
    return probes_->canControlInput();
}

bool SystemPermissionServices::isPrivilegedServiceInstalled() {
    return PermissionReport::isPrivilegedServiceInstalled(*serviceManager_);
}

void SystemPermissionServices::openPrivacySettings(const std::string& anchor) {
    settingsQueue_.post([settings = settings_, anchor] { platform::openPrivacySettings(*settings, anchor); });
}

void SystemPermissionServices::openSystemSettings(const std::vector<std::string>& urls) {
    settingsQueue_.post([settings = settings_, urls] { platform::openSystemSettings(*settings, urls); });
}

}  // namespace kavro
