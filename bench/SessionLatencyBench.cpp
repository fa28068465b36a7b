// Capture to decoded picture, and to the picture on screen, across the link,
// per frame, for both codecs at 1080p: the controlled video session (X11
// capture of a private Xvfb, the encoder, the sender) in one network
// namespace and the controller's video session (receiver, decoder, presenter)
// in the other, in one process. On a desktop-like screen (a desktop picture
// and a small window) a square flips between two colours; for each flip the
// time from the first captured frame that shows the new colour to the first
// decoded picture that shows it (or, with a window size given, to the moment
// the controller's window on a second Xvfb shows it, read back from that X
// server) is one sample (p50 and p99 as counters; the flip to decoded or
// shown time beside them, and with a window the decoded to shown time). The window holds the video view the
// main window picks on that display, in the default render mode. The H.264 stream has a key frame every 30
// frames, and so every 30th flip: p99 is also given over the other flips, with the key frames' count and p50;
// H.264 runs also with the encoder's earlier settings, the one-frame buffer alone, and a slice per core.
// The flip's way to the decoded picture is split into its steps (to the encoder, encode, send, decode),
// p50 and p99 over all flips and p50 over the key frames alone.
// Reports only; needs root for the namespaces.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "Percentile.h"
#include "SessionViewer.h"
#include "base/ThreadPoolExecutor.h"
#include "model/LinkPorts.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "platform/linux/codecs/LibavcodecH264Decompression.h"
#include "platform/linux/codecs/X264Compression.h"
#include "runtime/Logger.h"
#include "support/PlatformVideoSend.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/DesktopScene.h"
#include "support/x11/XvfbDisplay.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoRenderer.h"
#include "video_receive/VideoSessionController.h"
#include "video_send/ControlledVideoSessionController.h"
#include "video_send/ScreenCaptureService.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
constexpr int squareX = 200;
constexpr int squareY = 200;
constexpr int squareSize = 64;

test::XvfbDisplay* benchXvfb() {
    static test::XvfbDisplay display(test::XvfbDisplay::Options{screenWidth, screenHeight});
    return display.isRunning() ? &display : nullptr;
}

// Orange (light) or blue (dark) by the luma of the square's centre.
std::optional<bool> squareIsLight(const PixelBuffer& picture) {
    const int x = (squareX + squareSize / 2) * picture.width() / screenWidth;
    const int y = (squareY + squareSize / 2) * picture.height() / screenHeight;
    if (x >= picture.width() || y >= picture.height()) return std::nullopt;
    double luma = 0;
    if (picture.format() == PixelFormat::bgra) {
        const uint8_t* p = picture.data(0) + y * picture.pitch(0) + 4 * x;
        luma = 0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2];
    } else {
        luma = picture.data(0)[y * picture.pitch(0) + x];
    }
    return luma > 128;
}

class Scribbler {
  public:
    Scribbler() : display_(XOpenDisplay(nullptr)) {}
    ~Scribbler() {
        if (display_) XCloseDisplay(display_);
    }
    bool isOpen() const { return display_ != nullptr; }
    bool nextIsLight() const { return !light_; }
    void flip() {
        light_ = !light_;
        const Window root = DefaultRootWindow(display_);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XSetForeground(display_, gc, light_ ? 0xFF8000 : 0x0080FF);
        XFillRectangle(display_, root, gc, squareX, squareY, squareSize, squareSize);
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

  private:
    Display* display_;
    bool light_ = true;
};

// When the current flip was first seen by capture and by the decoder.
class FlipClock {
  public:
    void expect(bool light) {
        std::lock_guard lock(mutex_);
        expected_ = light;
        captured_.reset();
        encodeStarted_.reset();
        encodeEnded_.reset();
        decodeStarted_.reset();
        decoded_.reset();
        shown_.reset();
    }
    void captured(const PixelBuffer& picture) { note(picture, captured_); }
    void encodeStarted(const PixelBuffer& picture) { note(picture, encodeStarted_); }
    void encodeEnded(const PixelBuffer& picture) { note(picture, encodeEnded_); }
    // When the decoder was handed the access unit whose picture comes out next.
    void decodeStarted() {
        std::lock_guard lock(mutex_);
        decodeStarting_ = SteadyClock::now();
    }
    void decoded(const PixelBuffer& picture) {
        if (!note(picture, decoded_)) return;
        {
            std::lock_guard lock(mutex_);
            decodeStarted_ = decodeStarting_;
        }
        changed_.notify_all();
    }
    // The flip's way from capture to decoded picture, in milliseconds: waiting for the encoder,
    // encoding, sending and receiving, decoding. None unless every step was seen.
    std::optional<std::array<double, 4>> stages() {
        std::lock_guard lock(mutex_);
        if (!captured_ || !encodeStarted_ || !encodeEnded_ || !decodeStarted_ || !decoded_)
            return std::nullopt;
        const auto ms = [](SteadyClock::time_point from, SteadyClock::time_point to) {
            return std::chrono::duration<double, std::milli>(to - from).count();
        };
        return std::array<double, 4>{ms(*captured_, *encodeStarted_), ms(*encodeStarted_, *encodeEnded_),
                                     ms(*encodeEnded_, *decodeStarted_), ms(*decodeStarted_, *decoded_)};
    }
    // The window's pixel at the square's centre, as the viewer's X server has it.
    void shown(bool light) {
        const auto now = SteadyClock::now();
        std::lock_guard lock(mutex_);
        if (!expected_ || shown_ || light != expected_) return;
        shown_ = now;
    }
    std::optional<bool> expected() {
        std::lock_guard lock(mutex_);
        return expected_;
    }
    // Capture and on-screen times of the flip, or none within 5 s; runs the viewer's events meanwhile.
    std::optional<std::pair<SteadyClock::time_point, SteadyClock::time_point>> waitShown(
        bench::SessionViewer& viewer) {
        std::optional<std::pair<SteadyClock::time_point, SteadyClock::time_point>> times;
        viewer.runUntil(
            [&] {
                std::lock_guard lock(mutex_);
                if (shown_ && captured_) times = std::make_pair(*captured_, *shown_);
                return shown_.has_value();
            },
            5);
        return times;
    }
    // Decoded to on screen for the flip just shown, if both were seen.
    std::optional<double> decodedToShownMilliseconds() {
        std::lock_guard lock(mutex_);
        if (!decoded_ || !shown_) return std::nullopt;
        return std::chrono::duration<double, std::milli>(*shown_ - *decoded_).count();
    }
    // Capture and decode times of the flip, or none within 5 s.
    std::optional<std::pair<SteadyClock::time_point, SteadyClock::time_point>> wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return decoded_.has_value(); })) {
            return std::nullopt;
        }
        if (!captured_) return std::nullopt;
        return std::make_pair(*captured_, *decoded_);
    }

  private:
    bool note(const PixelBuffer& picture, std::optional<SteadyClock::time_point>& slot) {
        const auto now = SteadyClock::now();
        const auto light = squareIsLight(picture);
        std::lock_guard lock(mutex_);
        if (!expected_ || slot || light != expected_) return false;
        slot = now;
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> expected_;
    std::optional<SteadyClock::time_point> captured_;
    std::optional<SteadyClock::time_point> encodeStarted_;
    std::optional<SteadyClock::time_point> encodeEnded_;
    std::optional<SteadyClock::time_point> decodeStarting_;
    std::optional<SteadyClock::time_point> decodeStarted_;
    std::optional<SteadyClock::time_point> decoded_;
    std::optional<SteadyClock::time_point> shown_;
};

// The real H.264 decoder, noting whether the access unit decoded last was a key frame.
class KeyFrameNotingDecompression final : public platform::H264DecompressionFactory {
  public:
    explicit KeyFrameNotingDecompression(std::shared_ptr<FlipClock> clock) : clock_(std::move(clock)) {}
    platform::H264FormatCreation createFormat(ByteView sps, ByteView pps) override {
        return inner_.createFormat(sps, pps);
    }
    platform::H264DecompressionCreation createSession(const platform::H264DecompressionFormat& format,
                                                      platform::H264DecodeOutputCallback callback) override {
        auto creation = inner_.createSession(format, std::move(callback));
        if (creation.session)
            creation.session = std::make_unique<Session>(std::move(creation.session), lastWasKey_, clock_);
        return creation;
    }
    bool lastWasKey() const { return lastWasKey_; }

  private:
    class Session final : public platform::H264DecompressionSession {
      public:
        Session(std::unique_ptr<platform::H264DecompressionSession> inner, std::atomic<bool>& lastWasKey,
                std::shared_ptr<FlipClock> clock)
            : inner_(std::move(inner)), lastWasKey_(lastWasKey), clock_(std::move(clock)) {}
        int32_t decodeFrame(const platform::H264DecodeSample& sample,
                            std::shared_ptr<void> context) override {
            lastWasKey_ = !sample.notSync;
            clock_->decodeStarted();
            return inner_->decodeFrame(sample, std::move(context));
        }
        void finishDelayedFrames() override { inner_->finishDelayedFrames(); }
        void invalidate() override { inner_->invalidate(); }

      private:
        std::unique_ptr<platform::H264DecompressionSession> inner_;
        std::atomic<bool>& lastWasKey_;
        std::shared_ptr<FlipClock> clock_;
    };

    platform::LibavcodecH264DecompressionFactory inner_;
    std::atomic<bool> lastWasKey_{false};
    std::shared_ptr<FlipClock> clock_;
};

// x264, noting when each frame went in and its encoded sample came out.
class TimedCompression final : public platform::H264CompressionFactory {
  public:
    TimedCompression(platform::X264Tuning tuning, std::shared_ptr<FlipClock> clock)
        : inner_(std::move(tuning)), clock_(std::move(clock)) {}
    platform::H264SessionCreation createSession(const platform::H264SessionRequest& request,
                                                platform::H264OutputCallback callback) override {
        auto creation = inner_.createSession(request, std::move(callback));
        if (creation.session)
            creation.session = std::make_unique<Session>(std::move(creation.session), clock_);
        return creation;
    }

  private:
    class Session final : public platform::H264CompressionSession {
      public:
        Session(std::unique_ptr<platform::H264CompressionSession> inner, std::shared_ptr<FlipClock> clock)
            : inner_(std::move(inner)), clock_(std::move(clock)) {}
        int32_t setProperty(platform::H264CompressionProperty property,
                            const platform::H264PropertyValue& value) override {
            return inner_->setProperty(property, value);
        }
        int32_t prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
        int32_t encodeFrame(const PixelBufferRef& pixelBuffer, MediaTime presentationTime, MediaTime duration,
                            bool forceKeyFrame) override {
            if (pixelBuffer) clock_->encodeStarted(*pixelBuffer);
            const int32_t status =
                inner_->encodeFrame(pixelBuffer, presentationTime, duration, forceKeyFrame);
            if (pixelBuffer) clock_->encodeEnded(*pixelBuffer);
            return status;
        }
        void completeFrames() override { inner_->completeFrames(); }
        void invalidate() override { inner_->invalidate(); }

      private:
        std::unique_ptr<platform::H264CompressionSession> inner_;
        std::shared_ptr<FlipClock> clock_;
    };

    platform::X264CompressionFactory inner_;
    std::shared_ptr<FlipClock> clock_;
};

// The real capture, with each captured frame shown to the flip clock first.
class TimedCapture final : public ScreenCaptureSource {
  public:
    explicit TimedCapture(std::shared_ptr<FlipClock> clock) : clock_(std::move(clock)) {}
    void start(ScreenCaptureConfiguration configuration, FrameHandler frameHandler,
               EventHandler eventHandler) override {
        inner_->start(
            std::move(configuration),
            [clock = clock_, frameHandler = std::move(frameHandler)](const CapturedScreenFrame& frame) {
                if (frame.pixelBuffer) clock->captured(*frame.pixelBuffer);
                frameHandler(frame);
            },
            std::move(eventHandler));
    }
    void stop() override { inner_->stop(); }
    void updateVisibility(bool hidden, uint64_t viewSequence, SessionGeneration generation) override {
        inner_->updateVisibility(hidden, viewSequence, generation);
    }

  private:
    std::shared_ptr<FlipClock> clock_;
    std::shared_ptr<ScreenCaptureSource> inner_ =
        test::screenCaptureService(platform::makeLinuxPlatformServices());
};

// Notes each decoded picture, then hands it to the window's renderer when there is one.
class DecodedSink final : public VideoFrameSink {
  public:
    DecodedSink(std::shared_ptr<FlipClock> clock, std::shared_ptr<VideoFrameSink> renderer)
        : clock_(std::move(clock)), renderer_(std::move(renderer)) {}
    void enqueue(DecodedVideoFrame frame, Completion completion) override {
        if (frame.pixelBuffer) clock_->decoded(*frame.pixelBuffer);
        if (renderer_) return renderer_->enqueue(std::move(frame), std::move(completion));
        if (completion) completion(frame.frameID, frame.generation);
    }
    void setRenderMode(VideoRenderMode mode) override {
        if (renderer_) renderer_->setRenderMode(mode);
    }
    void clear() override {
        if (renderer_) renderer_->clear();
    }
    VideoViewportSnapshot viewport() const override {
        return renderer_ ? renderer_->viewport() : VideoViewportSnapshot{};
    }

  private:
    std::shared_ptr<FlipClock> clock_;
    std::shared_ptr<VideoFrameSink> renderer_;
};

// Reads one pixel of the viewer's screen over and over and tells the flip clock its colour.
class ScreenWatcher {
  public:
    ScreenWatcher(const std::string& display, int x, int y, std::shared_ptr<FlipClock> clock)
        : display_(XOpenDisplay(display.c_str())), x_(x), y_(y), clock_(std::move(clock)) {
        if (display_) thread_ = std::thread([this] { run(); });
    }
    ~ScreenWatcher() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool isOpen() const { return display_ != nullptr; }

  private:
    void run() {
        const Window root = DefaultRootWindow(display_);
        while (!stop_) {
            if (clock_->expected()) {
                if (XImage* image = XGetImage(display_, root, x_, y_, 1, 1, AllPlanes, ZPixmap)) {
                    const unsigned long pixel = XGetPixel(image, 0, 0);
                    XDestroyImage(image);
                    const double luma = 0.2126 * ((pixel >> 16) & 0xFF) + 0.7152 * ((pixel >> 8) & 0xFF) +
                                        0.0722 * (pixel & 0xFF);
                    clock_->shown(luma > 128);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    }

    Display* display_;
    int x_;
    int y_;
    std::shared_ptr<FlipClock> clock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::shared_ptr<RuntimeStore> storeFor(SessionRole role) {
    auto store = std::make_shared<RuntimeStore>();
    store->mutate([role](RuntimeSnapshot& s) {
        s.generation = SessionGeneration(1);
        s.role = role;
    });
    return store;
}

using kavro::bench::percentile;

// The encoder's settings a run uses (second argument): 0 the application's,
// then the key-frame levers one at a time against the earlier settings.
platform::X264Tuning encoderTuning(int64_t variant) {
    platform::X264Tuning tuning;
    const platform::X264Tuning earlier = platform::X264Tuning::earlier();
    switch (variant) {
        case 1:
            return earlier;
        case 2:
            tuning = earlier;
            tuning.vbvBufferFrames = platform::X264Tuning{}.vbvBufferFrames;
            return tuning;
        case 3:
            tuning.threads = platform::X264Tuning::sliceThreadsPerCore();
            return tuning;
        default:
            return tuning;
    }
}

const char* encoderTuningName(int64_t variant) {
    static const char* names[] = {"application's encoder", "earlier encoder (4 slices, half-second buffer)",
                                  "earlier + one-frame buffer", "application's with a slice per core"};
    return names[std::clamp<int64_t>(variant, 0, 3)];
}

void BM_CaptureToDecoded(benchmark::State& state) {
    const bool fourTile = state.range(0) != 0;
    const int64_t encoderVariant = state.range(1);
    const int viewHeight = static_cast<int>(state.range(2));  // 0: decoded is the end
    const int viewWidth = viewHeight * 16 / 9;
    bench::SessionViewer* viewer = viewHeight > 0 ? bench::SessionViewer::get() : nullptr;
    if (viewHeight > 0 && !viewer) return state.SkipWithError("no viewer display");
    if (!benchXvfb()) return state.SkipWithError("Xvfb unavailable");
    logging::setStandardOutputEnabled(false);
    std::string reason;
    auto netns = test::NetworkNamespacePair::create(reason);
    if (!netns || !netns->enterLocal())
        return state.SkipWithError(("no network namespaces: " + reason).c_str());
    test::DesktopScene scene;
    Scribbler scribbler;
    if (!scene.isOpen() || !scribbler.isOpen()) return state.SkipWithError("no X display");
    scene.addWindow(400, 300);

    auto flips = std::make_shared<FlipClock>();
    std::shared_ptr<VideoRenderer> renderer;
    std::unique_ptr<ScreenWatcher> watcher;
    if (viewer) {
        auto surface = viewer->show(viewWidth, viewHeight);
        if (!surface) return state.SkipWithError("the view got no drawable");
        renderer = VideoRenderer::make(surface);
        // The square's centre, where stretch-fill puts it in the window.
        watcher = std::make_unique<ScreenWatcher>(
            viewer->display(), (squareX + squareSize / 2) * viewWidth / screenWidth,
            (squareY + squareSize / 2) * viewHeight / screenHeight, flips);
        if (!watcher->isOpen()) return state.SkipWithError("cannot read the viewer's screen");
    }
    auto mainQueue = std::make_shared<SerialQueue>("bench.main");
    auto previousMain = mainExecutorPtr();
    setMainExecutor(mainQueue);

    // The receiving services are made in the peer namespace, where their queues then live.
    VideoSessionController::Services receiving;
    auto decompression = std::make_shared<KeyFrameNotingDecompression>(flips);
    netns
        ->startInPeer([&receiving, decompression] {
            receiving.receiver = std::make_shared<VideoReceiverService>();
            receiving.decoder = H264Decoder::create({nullptr, decompression});
            receiving.mf444Decoder = MF444Decoder::create();
        })
        .join();
    auto controllerStore = storeFor(SessionRole::controller);
    auto controlledStore = storeFor(SessionRole::controlled);
    auto sink = std::make_shared<DecodedSink>(flips, renderer);
    std::shared_ptr<VideoSessionController> receiver;
    std::shared_ptr<ControlledVideoSessionController> sender;
    mainQueue->sync([&] {
        auto presenter = VideoFramePresenter::create();
        presenter->attach(sink);
        platform::PlatformServices platform = platform::makeLinuxPlatformServices();
        platform.h264Compression = std::make_shared<TimedCompression>(encoderTuning(encoderVariant), flips);
        receiver =
            VideoSessionController::create(controllerStore, presenter, platform.h264Decompression, receiving);
        receiver->start(test::NetworkNamespacePair::localAddress, test::NetworkNamespacePair::peerAddress,
                        ports::video, SessionGeneration(1));
        ControlledVideoSessionController::Services sending;
        sending.captureService = std::make_shared<TimedCapture>(flips);
        sender = ControlledVideoSessionController::create(controlledStore,
                                                          test::controlledVideoPlatform(platform), sending);
        ControllerVideoRequest request{
            0, 0, 30, 80000000, fourTile ? VideoQualityMode::ultra : VideoQualityMode::standard, 1, true};
        sender->start(test::NetworkNamespacePair::peerAddress, test::NetworkNamespacePair::localAddress,
                      ports::video, request, SessionGeneration(1));
    });

    auto waitForFlip = [&] { return viewer ? flips->waitShown(*viewer) : flips->wait(); };
    // Until pictures arrive.
    bool streaming = false;
    for (int attempt = 0; attempt < 5 && !streaming; ++attempt) {
        flips->expect(scribbler.nextIsLight());
        scribbler.flip();
        streaming = waitForFlip().has_value();
    }
    std::vector<double> latencies;
    std::vector<double> flipLatencies;
    std::vector<double> keyFrameLatencies, otherLatencies;
    std::vector<double> decodedToShown;
    std::array<std::vector<double>, 4> stageTimes;          // see FlipClock::stages
    std::array<std::vector<double>, 5> keyFrameStageTimes;  // and decoded to shown
    if (!streaming) state.SkipWithError("no picture within 25 s");
    for (auto _ : state) {
        if (!streaming) break;
        flips->expect(scribbler.nextIsLight());
        const auto flipped = SteadyClock::now();
        scribbler.flip();
        const auto times = waitForFlip();
        if (!times) {
            state.SkipWithError(viewer ? "a flip was not shown within 5 s"
                                       : "a flip was not decoded within 5 s");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(times->second - times->first).count();
        latencies.push_back(ms);
        const bool keyFrame = !fourTile && decompression->lastWasKey();
        (keyFrame ? keyFrameLatencies : otherLatencies).push_back(ms);
        flipLatencies.push_back(std::chrono::duration<double, std::milli>(times->second - flipped).count());
        if (viewer) {
            if (const auto ms = flips->decodedToShownMilliseconds()) {
                decodedToShown.push_back(*ms);
                if (keyFrame) keyFrameStageTimes[4].push_back(*ms);
            }
        }
        if (const auto stages = flips->stages()) {
            for (size_t k = 0; k < stages->size(); ++k) {
                stageTimes[k].push_back((*stages)[k]);
                if (keyFrame) keyFrameStageTimes[k].push_back((*stages)[k]);
            }
        }
        state.SetIterationTime(ms / 1000);
        // A still screen between flips, so each flip is its own frame.
        if (viewer) {
            viewer->runUntil([] { return false; }, 0.08);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
        }
    }
    mainQueue->sync([&] {
        sender->stop(true);
        receiver->stop(true, true);
        sender.reset();
        receiver.reset();
    });
    setMainExecutor(previousMain);
    mainQueue->stop();
    watcher.reset();
    if (renderer) renderer->stop();
    if (viewer) viewer->close();
    if (!latencies.empty()) {
        state.counters["p50_ms"] = percentile(latencies, 50);
        state.counters["p99_ms"] = percentile(latencies, 99);
        if (!otherLatencies.empty())
            state.counters["p99_without_key_frames_ms"] = percentile(otherLatencies, 99);
        state.counters["key_frames"] = static_cast<double>(keyFrameLatencies.size());
        if (!keyFrameLatencies.empty())
            state.counters["key_frame_p50_ms"] = percentile(keyFrameLatencies, 50);
        state.counters["flip_p50_ms"] = percentile(flipLatencies, 50);
        state.counters["flip_p99_ms"] = percentile(flipLatencies, 99);
        const char* stageNames[] = {"to_encoder", "encode", "send", "decode", "decoded_to_shown"};
        for (size_t k = 0; k < stageTimes.size(); ++k) {
            if (stageTimes[k].empty()) continue;
            state.counters[std::string(stageNames[k]) + "_p50_ms"] = percentile(stageTimes[k], 50);
            state.counters[std::string(stageNames[k]) + "_p99_ms"] = percentile(stageTimes[k], 99);
        }
        // Where a key frame's time goes.
        for (size_t k = 0; k < keyFrameStageTimes.size(); ++k) {
            if (!keyFrameStageTimes[k].empty())
                state.counters["key_frame_" + std::string(stageNames[k]) + "_p50_ms"] =
                    percentile(keyFrameStageTimes[k], 50);
        }
        if (!decodedToShown.empty()) {
            state.counters["decoded_to_shown_p50_ms"] = percentile(decodedToShown, 50);
            state.counters["decoded_to_shown_p99_ms"] = percentile(decodedToShown, 99);
        }
    }
    std::string label =
        fourTile ? "four-tile 1080p" : std::string("H.264 1080p, ") + encoderTuningName(encoderVariant);
    if (viewer) {
        label += ", shown in a " + std::to_string(viewWidth) + "x" + std::to_string(viewHeight) +
                 " window (" + viewer->viewKind() + " view)";
    }
    state.SetLabel(label);
}
// About fifteen key frames per H.264 run.
BENCHMARK(BM_CaptureToDecoded)
    ->ArgNames({"four_tile", "encoder", "window_height"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 2, 0})
    ->Args({0, 3, 0})
    ->Args({0, 0, 1080})
    ->Args({1, 0, 1080})
    ->Args({0, 0, 720})
    ->Args({1, 0, 720})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(450);

}  // namespace
BENCHMARK_MAIN();
