// The video channels of a pipeline process, built by the composition root:
// the controller side's receive pipeline and the controlled side's capture
// and send pipeline, each wrapped as the channel the coordinator drives and
// wired back to the session controller through the given hooks.
#pragma once

#include <functional>
#include <memory>

#include "platform/PlatformServices.h"
#include "runtime/RuntimeStore.h"
#include "session/VideoChannels.h"

namespace kavro {

class SessionController;
class ControlledVideoSessionController;
class VideoSessionController;
class VideoFramePresenter;

struct VideoChannelHooks {
    std::weak_ptr<SessionController> sessionController;
    // The controlled side sent the first frame of a generation.
    std::function<void(SessionGeneration)> firstFrameSent;
};

struct VideoPipelines {
    std::shared_ptr<SessionChannel> controller;
    std::shared_ptr<ControlledVideoChannel> controlled;
    // Where decoded frames meet the renderer; none with channels that show nothing.
    std::shared_ptr<VideoFramePresenter> presenter;
};

// The controller side's receive and decode pipeline, listening on local:port; a stop
// clears the surface. Nothing restarts it on request.
class ReceiveVideoPipeline final : public SessionChannel {
  public:
    explicit ReceiveVideoPipeline(std::shared_ptr<VideoSessionController> controller);

    void start(SessionRole role, const ChannelEndpoints& endpoints) override;
    void stop(const std::string& reason) override;
    bool needsRestart(SessionGeneration generation) override;

    const std::shared_ptr<VideoSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<VideoSessionController> controller_;
};

using VideoPipelineFactory =
    std::function<VideoPipelines(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                 const VideoChannelHooks& hooks, const platform::PlatformServices& platform)>;

// The controlled side's capture, encode and send pipeline, sending to peer:port.
class ControlledVideoPipeline final : public ControlledVideoChannel {
  public:
    explicit ControlledVideoPipeline(std::shared_ptr<ControlledVideoSessionController> controller);

    void start(SessionRole role, const ChannelEndpoints& endpoints) override;
    void stop(const std::string& reason) override;
    bool needsRestart(SessionGeneration generation) override;
    void setControllerRequest(const ControllerVideoRequest& request) override;
    std::string diagnosticSummary(SessionGeneration generation) override;
    void traceControlRequest(const ControllerVideoRequest& request, SessionGeneration generation,
                             const std::string& transport, uint64_t serial) override;
    void traceControlStop(SessionGeneration generation, const std::string& transport,
                          uint64_t serial) override;
    void traceVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation,
                         uint64_t serial) override;
    void applyControllerVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation) override;

    const std::shared_ptr<ControlledVideoSessionController>& controller() const { return controller_; }

  private:
    std::shared_ptr<ControlledVideoSessionController> controller_;
    ControllerVideoRequest request_;
};

// The real pipelines of this system.
VideoPipelines makeVideoPipelines(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                  const VideoChannelHooks& hooks, const platform::PlatformServices& platform);

}  // namespace kavro
