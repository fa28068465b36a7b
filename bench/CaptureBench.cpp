// Screen capture under a private Xvfb (1920x1080): the cost of one captured
// frame (MIT-SHM grab of a changed screen plus conversion to BGRA or NV12),
// the conversion kernels alone (libyuv scaling with our BT.709 step; the
// scalar, SSE2 and AVX2 NV12 kernels), the controlled side's CPU per frame
// (capture, conversion and H.264 encode of a desktop with a moving window)
// beside ffmpeg's x11grab → libx264 superfast/zerolatency on the same screen
// in the same run, and the latency from a change drawn on the
// screen to the last byte of its frame at a receiver in another network
// namespace, through the controlled video controller with either codec
// (median and p99 as counters). Reports only; needs root for the namespaces.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CaptureIntoEncoder.h"
#include "ProcessCPU.h"
#include "base/Socket.h"
#include "base/ThreadPoolExecutor.h"
#include "model/LinkPorts.h"
#include "platform/PixelConversion.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "platform/linux/x11/X11ScreenCapture.h"
#include "platform/linux/x11/XRandRDisplays.h"
#include "runtime/Logger.h"
#include "support/PlatformVideoSend.h"
#include "support/VideoTestFrames.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/DesktopScene.h"
#include "support/x11/XvfbDisplay.h"
#include "video_send/ControlledVideoSessionController.h"
#include "video_send/H264Encoder.h"
#include "video_send/ScreenCaptureService.h"
#include "wire/VideoPacketStreamFramer.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;

test::XvfbDisplay* benchXvfb() {
    static test::XvfbDisplay display(test::XvfbDisplay::Options{screenWidth, screenHeight});
    return display.isRunning() ? &display : nullptr;
}

// Draws a small square in alternating colours so every grab finds a change.
class Scribbler {
  public:
    Scribbler() : display_(XOpenDisplay(nullptr)) {}
    ~Scribbler() {
        if (display_) XCloseDisplay(display_);
    }
    void toggle() {
        const Window root = DefaultRootWindow(display_);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XSetForeground(display_, gc, (++count_ % 2) ? 0xFF8000 : 0x0080FF);
        XFillRectangle(display_, root, gc, 200, 200, 64, 64);
        XFreeGC(display_, gc);
        XSync(display_, False);
    }
    bool isOpen() const { return display_ != nullptr; }

  private:
    Display* display_;
    unsigned count_ = 0;
};

void BM_CaptureFrame(benchmark::State& state) {
    if (!benchXvfb()) return state.SkipWithError("Xvfb unavailable");
    Scribbler scribbler;
    platform::X11ScreenCaptureBackend backend(std::make_shared<platform::XRandRDisplayServices>());
    std::string error;
    auto content = backend.shareableContent(error);
    if (!content || content->displays.empty()) return state.SkipWithError("no display");

    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t complete = 0;
    auto queue = std::make_shared<SerialQueue>("bench.capture.samples");
    platform::CaptureStreamConfiguration configuration;
    configuration.width = screenWidth;
    configuration.height = screenHeight;
    configuration.pixelFormat = state.range(0) ? pixelFormat420f : pixelFormatBGRA;
    configuration.minimumFrameInterval = {1, 1000};
    auto stream = backend.makeStream(
        content->displays[0].displayID, configuration, queue,
        [&](const platform::CaptureSample& sample) {
            if (!sample.imageBuffer) return;
            std::lock_guard lock(mutex);
            ++complete;
            arrived.notify_all();
        },
        [](const std::string&) {}, error);
    if (!stream) return state.SkipWithError(error.c_str());
    stream->startCapture();
    for (auto _ : state) {
        uint64_t before;
        {
            std::lock_guard lock(mutex);
            before = complete;
        }
        const auto start = SteadyClock::now();
        scribbler.toggle();
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(5), [&] { return complete > before; });
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    }
    stream->stopCapture();
    queue->stop();
    state.SetLabel(state.range(0) ? "NV12 1080p, change to sample" : "BGRA 1080p, change to sample");
}
BENCHMARK(BM_CaptureFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ConvertScreenImage(benchmark::State& state) {
    const auto source = test::makeDesktopFrame(screenWidth, screenHeight);
    const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
    auto target = PixelBuffer::make(state.range(0) ? PixelFormat::nv12 : PixelFormat::bgra, width, height);
    platform::ScreenImageConverter converter;
    for (auto _ : state) {
        converter.convert(source->data(0), source->pitch(0), screenWidth, screenHeight, *target);
        benchmark::DoNotOptimize(target->data(0));
    }
    state.SetLabel(std::string(state.range(0) ? "NV12" : "BGRA") + " from 1080p BGRX");
}
BENCHMARK(BM_ConvertScreenImage)
    ->Args({0, 1920, 1080})
    ->Args({1, 1920, 1080})
    ->Args({0, 1280, 720})
    ->Args({1, 1280, 720})
    ->Unit(benchmark::kMillisecond);

void BM_NV12Kernel(benchmark::State& state) {
    const auto kernel = static_cast<platform::NV12Kernel>(state.range(0));
    if (!platform::isNV12KernelAvailable(kernel)) return state.SkipWithError("kernel unavailable here");
    const auto source = test::makeDesktopFrame(screenWidth, screenHeight);
    auto target = PixelBuffer::make(PixelFormat::nv12, screenWidth, screenHeight);
    for (auto _ : state) {
        platform::convertBGRXToNV12(source->data(0), source->pitch(0), screenWidth, screenHeight,
                                    {0, 0, screenWidth, screenHeight}, target->data(0), target->pitch(0),
                                    target->data(1), target->pitch(1), kernel);
        benchmark::DoNotOptimize(target->data(0));
    }
    const char* names[] = {"scalar", "SSE2", "AVX2"};
    state.SetLabel(std::string(names[state.range(0)]) + " BGRX to NV12, 1080p");
}
BENCHMARK(BM_NV12Kernel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

using bench::cpuSeconds;
using bench::processCPUSeconds;

// CPU seconds of `ffmpeg -f x11grab … -c:v libx264 -preset superfast -tune zerolatency` over
// `frames` frames of the display; none when ffmpeg is missing or fails.
std::optional<double> ffmpegCPUSeconds(const std::string& display, int frames) {
    const std::string size = std::to_string(screenWidth) + "x" + std::to_string(screenHeight);
    const std::string count = std::to_string(frames);
    std::vector<std::string> arguments = {
        "ffmpeg",    "-nostdin",   "-hide_banner", "-loglevel",   "error",   "-f",
        "x11grab",   "-framerate", "30",           "-video_size", size,      "-i",
        display,     "-frames:v",  count,          "-c:v",        "libx264", "-preset",
        "superfast", "-tune",      "zerolatency",  "-f",          "null",    "-"};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return cpuSeconds(usage);
}

// The controlled side's capture, NV12 conversion and H.264 encode of a desktop
// where a window moves every 33 ms, as CPU per encoded frame; then ffmpeg on the same screen.
void BM_CaptureEncodeCPUAgainstFFmpeg(benchmark::State& state) {
    auto* xvfb = benchXvfb();
    if (!xvfb) return state.SkipWithError("Xvfb unavailable");
    logging::setStandardOutputEnabled(false);
    test::DesktopScene scene;
    if (!scene.isOpen()) return state.SkipWithError("no X display");
    scene.addWindow(400, 300);
    std::atomic<bool> moving{true};
    std::thread mover([&] {
        for (int step = 0; moving; ++step) {
            scene.moveWindow(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    constexpr double seconds = 10;
    double oursPerFrameMs = 0, oursPerSecond = 0;
    uint64_t oursFrames = 0;
    for (auto _ : state) {
        const auto platform = platform::makeLinuxPlatformServices();
        std::atomic<uint64_t> encoded{0};
        bench::CaptureIntoEncoder capture(
            platform, screenWidth, screenHeight, 80000000,
            [](const CapturedScreenFrame& frame) { return !frame.isHeartbeat; },
            [&](const EncodedH264Frame&) { ++encoded; });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpuBefore = processCPUSeconds();
        const uint64_t framesBefore = encoded;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = processCPUSeconds() - cpuBefore;
        oursFrames = encoded - framesBefore;
        capture.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        oursPerFrameMs = oursFrames ? cpu * 1000 / static_cast<double>(oursFrames) : 0;
        oursPerSecond = cpu / seconds;
        state.SetIterationTime(oursPerFrameMs / 1000);
    }
    state.counters["ours_cpu_ms_per_frame"] = oursPerFrameMs;
    state.counters["ours_cpu_share"] = oursPerSecond;
    state.counters["ours_fps"] = static_cast<double>(oursFrames) / seconds;
    constexpr int referenceFrames = 300;
    const auto reference = ffmpegCPUSeconds(xvfb->display(), referenceFrames);
    moving = false;
    mover.join();
    if (!reference) {
        state.SetLabel("1080p desktop, moving window; reference unavailable (ffmpeg missing or failed)");
        return;
    }
    const double referencePerFrameMs = *reference * 1000 / referenceFrames;
    state.counters["ffmpeg_cpu_ms_per_frame"] = referencePerFrameMs;
    state.counters["ffmpeg_cpu_share"] = *reference / (referenceFrames / 30.0);
    state.counters["ratio"] = referencePerFrameMs > 0 ? oursPerFrameMs / referencePerFrameMs : 0;
    state.SetLabel("1080p desktop, moving window; ours against ffmpeg x11grab+libx264 superfast");
}
BENCHMARK(BM_CaptureEncodeCPUAgainstFFmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The controller's receiving end: frame completion times, by arrival order.
class LatencyReceiver {
  public:
    explicit LatencyReceiver(test::NetworkNamespacePair& netns) {
        std::promise<bool> listening;
        auto ready = listening.get_future();
        thread_ = netns.startInPeer([this, &listening] { run(listening); });
        ready.get();
    }
    ~LatencyReceiver() {
        stopping_ = true;
        thread_.join();
    }
    uint64_t frames() {
        std::lock_guard lock(mutex_);
        return completions_.size();
    }
    // Waits for a frame beyond `count` and returns its completion time.
    std::optional<SteadyClock::time_point> waitBeyond(uint64_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return completions_.size() > count; })) {
            return std::nullopt;
        }
        return completions_[count];
    }

  private:
    void run(std::promise<bool>& listening) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(ports::video);
        address.sin_addr = *parseIPv4(test::NetworkNamespacePair::peerAddress);
        const bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(listener, 4) == 0;
        listening.set_value(ok);
        int connection = -1;
        VideoPacketStreamFramer framer;
        std::vector<uint8_t> buffer(1 << 20);
        while (ok && !stopping_) {
            pollfd entry{connection < 0 ? listener : connection, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            if (connection < 0) {
                connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            const ssize_t n = ::read(connection, buffer.data(), buffer.size());
            if (n <= 0) break;
            const auto done = framer.append(ByteView(buffer.data(), static_cast<size_t>(n))).size();
            if (done == 0) continue;
            const auto now = SteadyClock::now();
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < done; ++i) completions_.push_back(now);
            changed_.notify_all();
        }
        if (connection >= 0) ::close(connection);
        ::close(listener);
    }

    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SteadyClock::time_point> completions_;
};

void BM_CaptureToLastByte(benchmark::State& state) {
    if (!benchXvfb()) return state.SkipWithError("Xvfb unavailable");
    logging::setStandardOutputEnabled(false);
    std::string reason;
    auto netns = test::NetworkNamespacePair::create(reason);
    if (!netns || !netns->enterLocal())
        return state.SkipWithError(("no network namespaces: " + reason).c_str());
    Scribbler scribbler;
    auto mainQueue = std::make_shared<SerialQueue>("bench.main");
    auto previousMain = mainExecutorPtr();
    setMainExecutor(mainQueue);
    LatencyReceiver receiver(*netns);
    auto store = std::make_shared<RuntimeStore>();
    std::shared_ptr<ControlledVideoSessionController> controller;
    mainQueue->sync([&] {
        store->mutate([](RuntimeSnapshot& s) {
            s.generation = SessionGeneration(1);
            s.role = SessionRole::controlled;
        });
        controller = ControlledVideoSessionController::create(
            store, test::controlledVideoPlatform(platform::makeLinuxPlatformServices()));
        ControllerVideoRequest request;
        request.fps = 30;
        request.bitrate = 80000000;
        request.videoQuality = state.range(0) ? VideoQualityMode::ultra : VideoQualityMode::standard;
        request.controllerSupportsMF444 = true;
        controller->start(test::NetworkNamespacePair::peerAddress, test::NetworkNamespacePair::localAddress,
                          ports::video, request, SessionGeneration(1));
    });
    // Let the pipeline connect and send its first frames.
    receiver.waitBeyond(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<double> latencies;
    for (auto _ : state) {
        const uint64_t before = receiver.frames();
        const auto start = SteadyClock::now();
        scribbler.toggle();
        const auto completed = receiver.waitBeyond(before);
        if (!completed) {
            state.SkipWithError("no frame within 5 s");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(*completed - start).count();
        latencies.push_back(ms);
        state.SetIterationTime(ms / 1000);
        // A still screen between changes, so the next frame is the next change's.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    mainQueue->sync([&] {
        controller->stop(true);
        controller.reset();
    });
    setMainExecutor(previousMain);
    mainQueue->stop();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_ms"] = latencies[latencies.size() / 2];
        state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    state.SetLabel(state.range(0) ? "four-tile 1080p, 30 fps" : "H.264 1080p, 30 fps");
}
BENCHMARK(BM_CaptureToLastByte)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace
BENCHMARK_MAIN();
