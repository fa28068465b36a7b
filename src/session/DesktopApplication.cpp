#include "session/DesktopApplication.h"

#include "platform/PermissionProbes.h"
#include "session/AppEnvironment.h"

namespace kavro {

namespace {

class EnvironmentApplication final : public DesktopApplication {
  public:
    EnvironmentApplication(const platform::PlatformServices& platform,
                           std::shared_ptr<USBServerBridge> usbServerBridge)
        : environment_(AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt, platform,
                                              withUSBServerBridge(std::move(usbServerBridge)))) {
        // The launch-at-login wish reaches only the USB link client.
        environment_->start(false);
        // Without a window nobody presses the permission card's button: where the desktop asks
        // with a dialog of its own, it asks now rather than never.
        if (!platform.permissionProbes->canCaptureScreen()) platform.permissionProbes->requestScreenCapture();
    }
    void stop() override { environment_->stop(); }
    void handleUserSignal() override { environment_->commands().mainButtonPressed(); }

  private:
    static AppEnvironmentDependencies withUSBServerBridge(std::shared_ptr<USBServerBridge> bridge) {
        AppEnvironmentDependencies dependencies;
        dependencies.usbServerBridge = std::move(bridge);
        return dependencies;
    }

    std::shared_ptr<AppEnvironment> environment_;
};

}  // namespace

std::unique_ptr<DesktopApplication> makeDesktopApplication(const platform::PlatformServices& platform,
                                                           std::shared_ptr<USBServerBridge> usbServerBridge) {
    return std::make_unique<EnvironmentApplication>(platform, std::move(usbServerBridge));
}

}  // namespace kavro
