#include "session/DesktopApplication.h"

#include "session/AppEnvironment.h"

namespace kavro {

namespace {

class EnvironmentApplication final : public DesktopApplication {
  public:
    explicit EnvironmentApplication(const platform::PlatformServices& platform)
        : environment_(AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt, platform)) {
        // The launch-at-login wish reaches only the USB link client.
        environment_->start(false);
    }
    void stop() override { environment_->stop(); }
    void handleUserSignal() override { environment_->mainButtonPressed(); }

  private:
    std::shared_ptr<AppEnvironment> environment_;
};

}  // namespace

std::unique_ptr<DesktopApplication> makeDesktopApplication(const platform::PlatformServices& platform) {
    return std::make_unique<EnvironmentApplication>(platform);
}

}  // namespace kavro
