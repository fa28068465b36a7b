// A controlled peer whose video stream begins with pictures larger than any
// controller asks for: a composition root in mode "ui" (headless, on the
// display it is given) whose video sender, at the start of each pipeline,
// first sends three frames claiming a huge picture, then the real stream.
// "--h264" claims 16000x16000 in H.264 parameter sets (with a slice behind
// them); "--four-tile" sends a real four-tile picture of 6000x6000. It writes
// "E2E READY pid=N" once started and "E2E CLAIMED <n>" after the claims of a
// pipeline went out; standard input closing ends it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/RunLoop.h"
#include "base/Socket.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "session/AppEnvironment.h"
#include "session/VideoPipelines.h"
#include "support/H264ParameterSets.h"
#include "support/PlatformVideoSend.h"
#include "video_send/ControlledVideoSessionController.h"
#include "video_send/H264Encoder.h"
#include "video_send/MF444Encoder.h"
#include "video_send/VideoSenderService.h"
#include "wire/MF444Codec.h"

namespace {

using namespace kavro;

constexpr int claims = 3;
// As large as the tile codec encodes (a tile's JPEG must fit its length limit), well beyond 3840.
constexpr int fourTileSide = 6000;

void say(const std::string& line) {
    std::fputs(("E2E " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class ClaimingSender final : public VideoFrameSender {
  public:
    explicit ClaimingSender(bool fourTile) : fourTile_(fourTile) {
        if (fourTile_) {
            auto picture = PixelBuffer::make(PixelFormat::bgra, fourTileSide, fourTileSide);
            for (int y = 0; y < fourTileSide; ++y) {
                std::memset(picture->data(0) + y * picture->pitch(0), 0x40, size_t{fourTileSide} * 4);
            }
            auto container = mf444EncodePixelBuffer(picture.get(), 90);
            if (!container) {
                say("FAILED four-tile encode");
                std::abort();
            }
            container_ = std::make_shared<const Bytes>(std::move(*container));
        }
    }

    void start(VideoSenderConfiguration configuration, EventHandler eventHandler) override {
        claimed_ = false;
        inner_->start(std::move(configuration), std::move(eventHandler));
    }
    void stop() override { inner_->stop(); }
    VideoSendResult send(const EncodedH264Frame& frame, int64_t desktopWidth,
                         int64_t desktopHeight) override {
        if (!claimed_) {
            claimed_ = true;
            for (int i = 0; i < claims; ++i) {
                if (fourTile_) {
                    EncodedMF444Frame claim;
                    claim.payload = container_;
                    claim.width = claim.height = claim.desktopWidth = claim.desktopHeight = fourTileSide;
                    claim.generation = frame.generation;
                    inner_->send(claim);
                } else {
                    EncodedH264Frame claim = frame;
                    claim.annexB = test::annexBAccessUnit({test::baselineSequenceParameterSet(1000, 1000),
                                                           test::baselinePictureParameterSet(),
                                                           test::baselineIDRSlice()});
                    claim.isKeyFrame = true;
                    claim.width = claim.height = 16000;
                    inner_->send(claim, 16000, 16000);
                }
            }
            say("CLAIMED " + std::to_string(claims));
        }
        return inner_->send(frame, desktopWidth, desktopHeight);
    }
    VideoSendResult send(const EncodedMF444Frame& frame) override { return inner_->send(frame); }
    std::string diagnosticSummary() override { return inner_->diagnosticSummary(); }

  private:
    const bool fourTile_;
    std::shared_ptr<const Bytes> container_;
    std::shared_ptr<VideoSenderService> inner_ = VideoSenderService::create();
    // Read and written on the encoder's thread only (start and the sends take turns there).
    std::atomic<bool> claimed_{false};
};

}  // namespace

int main(int argc, char** argv) {
    const bool fourTile = argc > 1 && std::string(argv[1]) == "--four-tile";
    RunLoop::blockTerminationSignals();
    ignoreBrokenPipeSignal();
    auto loop = std::make_shared<RunLoop>();
    setMainExecutor(loop);

    std::shared_ptr<AppEnvironment> environment;
    loop->post([&] {
        AppEnvironmentDependencies dependencies;
        dependencies.videoPipelines = [fourTile](const std::shared_ptr<RuntimeStore>& runtimeStore,
                                                 const VideoChannelHooks& hooks,
                                                 const platform::PlatformServices& platform) {
            VideoPipelines pipelines = makeVideoPipelines(runtimeStore, hooks, platform);
            ControlledVideoSessionController::Services services;
            services.sender = std::make_shared<ClaimingSender>(fourTile);
            auto controlled = ControlledVideoSessionController::create(
                runtimeStore, test::controlledVideoPlatform(platform), services);
            controlled->firstFrameHandler = hooks.firstFrameSent;
            pipelines.controlled = std::make_shared<ControlledVideoPipeline>(controlled);
            return pipelines;
        };
        environment = AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt,
                                             platform::makeLinuxPlatformServices(), std::move(dependencies));
        environment->start(false);
        say("READY pid=" + std::to_string(::getpid()));
    });

    std::thread input([loop] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        loop->quit();
    });
    loop->run();
    if (environment) environment->stop();
    environment.reset();
    input.detach();
    return 0;
}
