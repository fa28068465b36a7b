// The video channels of a pipeline process, built by the composition root:
// the controller side's receive pipeline and the controlled side's capture
// and send pipeline, each wrapped as the channel the coordinator drives and
// wired back to the session controller through the given hooks.
#pragma once

#include <functional>
#include <memory>

#include "runtime/RuntimeStore.h"
#include "session/VideoChannels.h"

namespace kavro {

class SessionController;

struct VideoChannelHooks {
    std::weak_ptr<SessionController> sessionController;
    // The controlled side sent the first frame of a generation.
    std::function<void(SessionGeneration)> firstFrameSent;
};

struct VideoPipelines {
    std::shared_ptr<ControllerVideoChannel> controller;
    std::shared_ptr<ControlledVideoChannel> controlled;
};

using VideoPipelineFactory = std::function<VideoPipelines(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                                          const VideoChannelHooks& hooks)>;

// The real pipelines of this system.
VideoPipelines makeVideoPipelines(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                  const VideoChannelHooks& hooks);

}  // namespace kavro
