// The permission runs' view of this system: the permission report, the
// platform's capture and input-control probes and settings opener, the installed-service check,
// and the settings links. An X11 desktop has no prompt that grants capture or
// input control (the X server allows them or not), so there a request only
// probes again; a Wayland desktop's portal shows its dialog. Settings links are opened on the queue
// "com.kavro.settings", since the desktop's opener is a child process.
#pragma once

#include <memory>

#include "base/ThreadPoolExecutor.h"
#include "platform/PermissionProbes.h"
#include "platform/ServiceManager.h"
#include "platform/SystemSettings.h"
#include "session/PermissionOnboarding.h"

namespace kavro {

class SystemPermissionServices final : public PermissionServices {
  public:
    SystemPermissionServices(std::shared_ptr<const platform::PermissionProbes> probes,
                             std::shared_ptr<platform::SystemSettingsOpener> settings,
                             std::shared_ptr<platform::ServiceManager> serviceManager);
    ~SystemPermissionServices() override;

    PermissionReport currentReport() override;
    bool preflightScreenCapture() override;
    void requestScreenCapture() override;
    bool isAccessibilityTrusted() override;
    void requestAccessibility(platform::InputControlRequest request) override;
    bool isPrivilegedServiceInstalled() override;
    void openPrivacySettings(const std::string& anchor) override;
    void openSystemSettings(const std::vector<std::string>& urls) override;
    Subscription observeGrants(std::function<void()> changed) override {
        return probes_->observeGrants(std::move(changed));
    }

  private:
    const std::shared_ptr<const platform::PermissionProbes> probes_;
    const std::shared_ptr<platform::SystemSettingsOpener> settings_;
    const std::shared_ptr<platform::ServiceManager> serviceManager_;
    SerialQueue settingsQueue_;
};

}  // namespace kavro
