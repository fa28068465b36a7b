#include "session/DesktopApplication.h"

#include "session/AppEnvironment.h"

namespace kavro {

namespace {

class EnvironmentApplication final : public DesktopApplication {
  public:
    explicit EnvironmentApplication(std::shared_ptr<USBServerBridge> usbServerBridge)
        : environment_(AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt,
                                              withUSBServerBridge(std::move(usbServerBridge)))) {
        // The launch-at-login wish reaches only the USB link client.
        environment_->start(false);
    }
    void stop() override { environment_->stop(); }
    void handleUserSignal() override { environment_->mainButtonPressed(); }

  private:
    static AppEnvironmentDependencies withUSBServerBridge(std::shared_ptr<USBServerBridge> bridge) {
        AppEnvironmentDependencies dependencies;
        dependencies.usbServerBridge = std::move(bridge);
        return dependencies;
    }

    std::shared_ptr<AppEnvironment> environment_;
};

}  // namespace

std::unique_ptr<DesktopApplication> makeDesktopApplication(std::shared_ptr<USBServerBridge> usbServerBridge) {
    return std::make_unique<EnvironmentApplication>(std::move(usbServerBridge));
}

}  // namespace kavro
