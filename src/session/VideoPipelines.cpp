#include "session/VideoPipelines.h"

namespace kavro {

namespace {

class InertControllerVideo final : public ControllerVideoChannel {
  public:
    void start(const std::string&, const std::string&, uint16_t, SessionGeneration) override {}
    void stop(bool, bool) override {}
};

class InertControlledVideo final : public ControlledVideoChannel {
  public:
    void start(const std::string&, const std::string&, uint16_t, const ControllerVideoRequest&,
               SessionGeneration) override {}
    void stop(bool) override {}
    bool acceptsRestartRequest(SessionGeneration) override { return false; }
    std::string diagnosticSummary(SessionGeneration) override { return "video-pipeline=unavailable"; }
    void traceControlRequest(const ControllerVideoRequest&, SessionGeneration, const std::string&,
                             uint64_t) override {}
    void traceControlStop(SessionGeneration, const std::string&, uint64_t) override {}
    void traceVisibility(bool, uint64_t, SessionGeneration, uint64_t) override {}
    void applyControllerVisibility(bool, uint64_t, SessionGeneration) override {}
};

}  // namespace

VideoPipelines makeVideoPipelines(const std::shared_ptr<RuntimeStore>&, const VideoChannelHooks&) {
    return {std::make_shared<InertControllerVideo>(), std::make_shared<InertControlledVideo>()};
}

}  // namespace kavro
