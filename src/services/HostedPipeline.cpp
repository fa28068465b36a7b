#include "services/HostedPipeline.h"

namespace kavro {

namespace {

class EnvironmentPipeline final : public HostedPipeline {
  public:
    EnvironmentPipeline(AppEnvironmentMode mode, const std::optional<std::string>& peerIDSuffix,
                        const platform::PlatformServices& platform)
        : environment_(AppEnvironment::create(mode, peerIDSuffix, platform)) {}
    void start(bool launchAtLogin) override { environment_->start(launchAtLogin); }
    void stop() override { environment_->stop(); }
    void disconnect(const std::string& reason) override { environment_->commands().disconnect(reason); }
    RuntimeSnapshot snapshot() const override { return environment_->runtimeStore()->snapshot(); }

  private:
    std::shared_ptr<AppEnvironment> environment_;
};

}  // namespace

std::shared_ptr<HostedPipeline> makeHostedPipeline(AppEnvironmentMode mode,
                                                   const std::optional<std::string>& peerIDSuffix,
                                                   const platform::PlatformServices& platform) {
    return std::make_shared<EnvironmentPipeline>(mode, peerIDSuffix, platform);
}

}  // namespace kavro
