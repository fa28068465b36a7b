// The controlled side's capture → H.264 frame on a Wayland desktop (a headless
// GNOME desktop, its portal's dialog answered by hand, the PipeWire stream)
// beside the X11 path (a private Xvfb) at the same size, 1280x720, each with a
// 400x300 rectangle moving every 33 ms: Kavro's own CPU per encoded frame
// (this process's), the delay from a buffer's arrival to its encoded frame
// (median and p99, frames encoded one at a time), and, for the Wayland path, the
// compositor's own CPU per frame beside it (not Kavro's: headless mutter draws
// with llvmpipe and reads the picture back, which a GPU desktop does not).
// Reports only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "CaptureIntoEncoder.h"
#include "Percentile.h"
#include "ProcessCPU.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "runtime/Logger.h"
#include "support/ChildProcess.h"
#include "support/GnomeDesk.h"
#include "support/HeadlessGnomeSession.h"
#include "support/TemporaryDirectory.h"
#include "support/x11/DesktopScene.h"
#include "support/x11/XvfbDisplay.h"
#include "video_send/H264Encoder.h"
#include "video_send/ScreenCaptureService.h"
#include "wayland/PortalDialog.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

constexpr int width = 1280;
constexpr int height = 720;
constexpr double measuredSeconds = 10;

using bench::processCPUSeconds;

struct Figures {
    double cpuMsPerFrame = 0;
    double fps = 0;
    double arrivalToEncodedMedianMs = 0;
    double arrivalToEncodedP99Ms = 0;
    uint64_t frames = 0;
};

// Capture and encode for the measured time through the platform's capture path.
Figures measure(const platform::PlatformServices& platform, const std::function<void()>& during = nullptr) {
    std::mutex mutex;
    std::vector<double> delays;
    std::atomic<bool> inFlight{false};
    std::atomic<bool> measuring{false};
    std::atomic<uint64_t> encoded{0};
    int64_t arrivalNs = 0;
    bench::CaptureIntoEncoder capture(
        platform, width, height, 20000000,
        [&](const CapturedScreenFrame& frame) {
            // One frame at a time, so each delay is the frame's own and not a queue's.
            if (frame.isHeartbeat || inFlight.exchange(true)) return false;
            std::lock_guard lock(mutex);
            arrivalNs = frame.presentationTime.value;
            return true;
        },
        [&](const EncodedH264Frame&) {
            const auto now =
                std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
                    .count();
            if (measuring) {
                std::lock_guard lock(mutex);
                delays.push_back(static_cast<double>(now - arrivalNs) / 1e6);
            }
            ++encoded;
            inFlight = false;
        });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measuring = true;
    const double cpuBefore = processCPUSeconds();
    const uint64_t framesBefore = encoded;
    if (during) during();
    std::this_thread::sleep_for(std::chrono::duration<double>(measuredSeconds));
    const double cpu = processCPUSeconds() - cpuBefore;
    measuring = false;
    Figures figures;
    figures.frames = encoded - framesBefore;
    capture.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    figures.cpuMsPerFrame = figures.frames ? cpu * 1000 / static_cast<double>(figures.frames) : 0;
    figures.fps = static_cast<double>(figures.frames) / measuredSeconds;
    std::lock_guard lock(mutex);
    figures.arrivalToEncodedMedianMs = bench::percentile(delays, 50);
    figures.arrivalToEncodedP99Ms = bench::percentile(delays, 99);
    return figures;
}

void report(benchmark::State& state, const std::string& prefix, const Figures& figures) {
    state.counters[prefix + "_cpu_ms_per_frame"] = figures.cpuMsPerFrame;
    state.counters[prefix + "_fps"] = figures.fps;
    state.counters[prefix + "_arrival_to_encoded_p50_ms"] = figures.arrivalToEncodedMedianMs;
    state.counters[prefix + "_arrival_to_encoded_p99_ms"] = figures.arrivalToEncodedP99Ms;
}

void BM_WaylandAgainstX11CaptureEncode(benchmark::State& state) {
    logging::setStandardOutputEnabled(false);
    for (auto _ : state) {
        // X11: a private Xvfb with a window moving over a desktop picture.
        Figures x11;
        {
            test::XvfbDisplay xvfb(test::XvfbDisplay::Options{width, height});
            if (!xvfb.isRunning()) return state.SkipWithError("Xvfb unavailable");
            test::DesktopScene scene;
            scene.addWindow(400, 300);
            std::atomic<bool> moving{true};
            std::thread mover([&] {
                for (int step = 0; moving; ++step) {
                    scene.moveWindow(step);
                    std::this_thread::sleep_for(std::chrono::milliseconds(33));
                }
            });
            test::ScopedEnvironment session("XDG_SESSION_TYPE", "x11");
            test::ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
            x11 = measure(platform::makeLinuxPlatformServices());
            moving = false;
            mover.join();
        }
        // Wayland: the headless GNOME desktop, a Wayland window animating.
        test::HeadlessGnomeSession gnome;
        if (!gnome.isRunning()) return state.SkipWithError(("no headless GNOME: " + gnome.failure()).c_str());
        gnome.useInThisProcess();
        test::TemporaryDirectory home;
        test::ScopedEnvironment homeVariable("HOME", home.path().c_str());
        std::vector<std::string> environment = gnome.environment();
        environment.insert(environment.end(),
                           {"QT_QPA_PLATFORM=wayland", "PATH=/usr/bin:/bin", "HOME=" + home.path()});
        test::ChildProcess window({KAVRO_QUADRANT_WINDOW, "--animate"}, environment);
        if (!window.waitFor("size 1280x720", 30))
            return state.SkipWithError("the Wayland window did not show");
        auto desk = std::make_unique<test::GnomeDesk>(gnome);
        if (!desk->isReady()) return state.SkipWithError(desk->failure().c_str());
        if (!test::waitForQuadrantWindow(*desk))
            return state.SkipWithError("the Wayland window is not on the screen");
        const auto platform = platform::makeLinuxPlatformServices();
        platform.permissionProbes->requestScreenCapture();
        std::string failure;
        if (!test::answerRemoteDesktopDialog(*desk, false, failure))
            return state.SkipWithError(failure.c_str());
        // The desk watches the screen too: it goes, so that the compositor draws for Kavro's stream alone.
        desk.reset();
        pid_t mutter = -1;
        for (pid_t pid : gnome.sessionProcesses()) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "mutter") mutter = pid;
        }
        double compositorBefore = 0;
        const Figures wayland = measure(platform, [&] { compositorBefore = processCPUSeconds(mutter); });
        const double compositor = processCPUSeconds(mutter) - compositorBefore;
        report(state, "x11", x11);
        report(state, "wayland", wayland);
        state.counters["wayland_compositor_cpu_ms_per_frame"] =
            wayland.frames ? compositor * 1000 / static_cast<double>(wayland.frames) : 0;
        state.counters["cpu_ratio"] = x11.cpuMsPerFrame > 0 ? wayland.cpuMsPerFrame / x11.cpuMsPerFrame : 0;
        state.counters["delay_ratio"] = x11.arrivalToEncodedMedianMs > 0
                                            ? wayland.arrivalToEncodedMedianMs / x11.arrivalToEncodedMedianMs
                                            : 0;
        state.SetIterationTime(wayland.cpuMsPerFrame / 1000);
        window.finish();
    }
    state.SetLabel(
        "1280x720, a 400x300 rectangle moving every 33 ms; Kavro's CPU per encoded frame and "
        "arrival to encoded delay, Wayland (portal, PipeWire) against X11 (MIT-SHM)");
}
BENCHMARK(BM_WaylandAgainstX11CaptureEncode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
