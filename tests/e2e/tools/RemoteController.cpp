// The controlling end of the remote-viewing test: a composition root in mode
// "ui" with its own renderer stand-in, driven over standard input ("press"
// presses the main button, "quit" ends the process; "move X Y", "click X Y",
// "wheel DELTA X Y" and "key CODE" (a key code of the key table, pressed and
// released) go to the peer as the capture view would send them, in the peer's
// pixels, and "E2E INPUT <0|1>" says whether they went). With "--quiet-input-clipboard"
// its input and clipboard channels open no connection, so that a test can speak
// on those ports from this end in their place. With "--single-request" a connect
// sends its one control request and no other: the requests a controller repeats
// while it waits for the picture (and after it stops) are left out, each
// written as "E2E REQUEST LEFT OUT <reason>". It writes "E2E READY pid=N"
// once started, "E2E STATE
// <session> <role> <generation>" on every change of state or role and
// "E2E FRAME ..." for decoded pictures (the first of each generation or after
// a pause of a second, then every 60th), comparing them with the four quadrant colours on the peer's
// screen. Everything else on standard output is the log.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/RunLoop.h"
#include "base/Socket.h"
#include "input/InputSessionController.h"
#include "input/WindowsKeyDescriptor.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "session/AppEnvironment.h"
#include "session/SessionController.h"
#include "session/VideoPipelines.h"
#include "support/VideoTestFrames.h"
#include "support/fakes/FakeClipboardTransport.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoSessionController.h"

namespace {

using namespace kavro;

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fputs(("E2E " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The BGR colour of a decoded picture at (x, y).
std::array<int, 3> colourAt(const PixelBuffer& picture, int x, int y) {
    if (picture.format() == PixelFormat::bgra) {
        const uint8_t* p = picture.data(0) + y * picture.pitch(0) + 4 * x;
        return {p[0], p[1], p[2]};
    }
    const double luma = picture.data(0)[y * picture.pitch(0) + x];
    const uint8_t* chroma = picture.data(1) + (y / 2) * picture.pitch(1) + (x / 2) * 2;
    const bool full = picture.colorRange == ColorRange::full;
    const double yy = full ? luma : (luma - 16) * 255.0 / 219.0;
    const double scale = full ? 1.0 : 255.0 / 224.0;
    const double u = (chroma[0] - 128.0) * scale;
    const double v = (chroma[1] - 128.0) * scale;
    const bool bt709 = picture.colorMatrix == ColorMatrix::bt709;
    const double r = yy + (bt709 ? 1.5748 : 1.402) * v;
    const double g = yy - (bt709 ? 0.1873 : 0.344136) * u - (bt709 ? 0.4681 : 0.714136) * v;
    const double b = yy + (bt709 ? 1.8556 : 1.772) * u;
    auto clamp = [](double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 255.0))); };
    return {clamp(b), clamp(g), clamp(r)};
}

class PatternSink final : public VideoFrameSink {
  public:
    void enqueue(DecodedVideoFrame frame, Completion completion) override {
        std::lock_guard lock(mutex_);
        const uint64_t count = ++frames_;
        const bool newGeneration = frame.generation != lastGeneration_;
        lastGeneration_ = frame.generation;
        // The first picture after a pause in the stream starts a new run too.
        const auto now = std::chrono::steady_clock::now();
        const bool resumed = now - lastFrame_ > std::chrono::seconds(1);
        lastFrame_ = now;
        if (frame.pixelBuffer && (newGeneration || resumed || count % 60 == 0)) {
            const PixelBuffer& picture = *frame.pixelBuffer;
            int worst = 0;
            for (int quadrant = 0; quadrant < 4; ++quadrant) {
                const int x = (quadrant % 2) * picture.width() / 2 + picture.width() / 4;
                const int y = (quadrant / 2) * picture.height() / 2 + picture.height() / 4;
                const auto got = colourAt(picture, x, y);
                const auto want = test::quadrantColour(quadrant);
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - want[c]));
            }
            say("FRAME generation=" + std::to_string(frame.generation.rawValue) +
                " id=" + std::to_string(frame.frameID) + " size=" + std::to_string(picture.width()) + "x" +
                std::to_string(picture.height()) +
                " format=" + (picture.format() == PixelFormat::bgra ? "bgra" : "nv12") +
                " pattern=" + (worst <= 24 ? "ok" : "bad") + " worst=" + std::to_string(worst));
        }
        if (completion) completion(frame.frameID, frame.generation);
    }
    void setRenderMode(VideoRenderMode) override {}
    void clear() override {}
    VideoViewportSnapshot viewport() const override { return {}; }

  private:
    // Frames arrive on either decoder's queue.
    std::mutex mutex_;
    uint64_t frames_ = 0;
    SessionGeneration lastGeneration_;
    std::chrono::steady_clock::time_point lastFrame_;
};

// An input client that never connects.
class QuietInputClient final : public InputClient {
  public:
    void start(InputClientConfiguration, EventHandler) override {}
    void stop(const std::vector<InputPacket>&) override {}
    bool enqueue(const std::vector<InputPacket>&, bool) override { return false; }
    bool replaceQueue(const std::vector<InputPacket>&) override { return false; }
    bool isConnected() override { return false; }
};

// One input command, as the capture view sends it: over the pointer's boundary first.
bool sendInput(AppEnvironment& environment, const std::string& command) {
    auto controller = environment.inputSessionController();
    if (!controller) return false;
    const auto& hotPath = controller->hotPath();
    if (!hotPath->enterRemoteBoundary(RemoteModifierState{})) return false;
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    auto sink = hotPath->lock();
    if (verb == "move" || verb == "click") {
        int32_t x = 0, y = 0;
        words >> x >> y;
        if (verb == "move") return sink.sendMouseMove(x, y, true);
        return sink.sendMouseMove(x, y, true) && sink.sendMouseButton(x, y, RemoteMouseButton::left, true) &&
               sink.sendMouseButton(x, y, RemoteMouseButton::left, false);
    }
    if (verb == "wheel") {
        int32_t delta = 0, x = 0, y = 0;
        words >> delta >> x >> y;
        return sink.sendWheel(delta, x, y);
    }
    int code = -1;
    words >> code;
    const auto descriptor = windowsKeyDescriptor(static_cast<uint16_t>(code));
    return descriptor && sink.sendKey(*descriptor, true) && sink.sendKey(*descriptor, false);
}

}  // namespace

// The video pipelines as the composition root makes them, but for the control requests that a
// controller sends again on its own.
VideoPipelines singleRequestVideoPipelines(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                           const VideoChannelHooks& hooks,
                                           const platform::PlatformServices& platform) {
    VideoPipelines pipelines = makeVideoPipelines(runtimeStore, hooks, platform);
    const auto receive = std::static_pointer_cast<ReceiveVideoPipeline>(pipelines.controller);
    const std::weak_ptr<SessionController> session = hooks.sessionController;
    const auto leftOut = [](SessionGeneration, const std::string& reason) {
        say("REQUEST LEFT OUT " + reason);
    };
    receive->controller()->setSessionController(VideoSessionControllerLink{
        [session](SessionGeneration generation) {
            if (auto target = session.lock()) target->handleFirstVideoFrame(generation);
        },
        [session](VideoCodecMode codec, uint32_t frameID, SessionGeneration generation) {
            if (auto target = session.lock()) target->handleReceivedVideoCodec(codec, frameID, generation);
        },
        leftOut,
        leftOut,
    });
    return pipelines;
}

int main(int argc, char** argv) {
    const std::vector<std::string> options(argv + 1, argv + argc);
    const auto has = [&](const char* option) {
        return std::find(options.begin(), options.end(), option) != options.end();
    };
    const bool quiet = has("--quiet-input-clipboard");
    const bool singleRequest = has("--single-request");
    RunLoop::blockTerminationSignals();
    ignoreBrokenPipeSignal();
    auto loop = std::make_shared<RunLoop>();
    setMainExecutor(loop);

    std::shared_ptr<AppEnvironment> environment;
    auto sink = std::make_shared<PatternSink>();
    Subscription states;
    loop->post([&] {
        AppEnvironmentDependencies dependencies;
        if (singleRequest) dependencies.videoPipelines = singleRequestVideoPipelines;
        if (quiet) {
            dependencies.inputServices.client = std::make_shared<QuietInputClient>();
            auto transport = std::make_shared<test::FakeClipboardTransport>();
            transport->refusal = "quiet";
            dependencies.clipboardTransport = transport;
        }
        environment = AppEnvironment::create(AppEnvironmentMode::userInterface, std::nullopt,
                                             platform::makeLinuxPlatformServices(), std::move(dependencies));
        environment->presenter()->attach(sink);
        auto last =
            std::make_shared<std::pair<SessionState, SessionRole>>(SessionState::idle, SessionRole::none);
        states =
            environment->runtimeStore()->snapshotChanged().subscribe([last](const RuntimeSnapshot& snapshot) {
                if (snapshot.session == last->first && snapshot.role == last->second) return;
                *last = {snapshot.session, snapshot.role};
                say("STATE " + rawString(snapshot.session) + " " + rawString(snapshot.role) + " " +
                    std::to_string(snapshot.generation.rawValue));
            });
        environment->start(false);
        say("READY pid=" + std::to_string(::getpid()));
    });

    std::thread input([loop, &environment] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "press") {
                loop->post([&environment] { environment->commands().mainButtonPressed(); });
            } else if (line.rfind("move ", 0) == 0 || line.rfind("click ", 0) == 0 ||
                       line.rfind("wheel ", 0) == 0 || line.rfind("key ", 0) == 0) {
                loop->post([&environment, line] {
                    say(std::string("INPUT ") + (sendInput(*environment, line) ? "1" : "0"));
                });
            } else if (line == "quit") {
                break;
            }
        }
        loop->quit();
    });
    loop->run();
    states.cancel();
    if (environment) environment->stop();
    environment.reset();
    say("EXIT");
    input.detach();
    return 0;
}
