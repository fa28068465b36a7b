// Time from a decoded frame handed to the presenter until its pixels are in
// the window, and the process's CPU time per frame: presenter → renderer
// (render queue: plan, filter chain) → video view → X server. 1920×1080 NV12
// frames, full range BT.709 as the H.264 decoder delivers them, in a
// 1920×1080 window and a 1280×720 one, in the default mode (stretch-fill) and
// the heaviest one (stretch-adaptive-desktop: gamma-space Lanczos, defringe,
// unsharp mask; the most CPU per frame in the render bench), on Mesa's software GL under
// a private Xvfb: the raster view the window picks there, and the GL view
// beside it. One frame at a time; a round trip to the X server after the
// repaint, so the server has the pixels.
//
// Beside them, on the same frames and the same server: mpv --vo=x11 (swscale
// and XPutImage) showing them as raw video in a window of the same size; its
// per-frame wall and CPU time are the difference between a long and a short
// run, divided by the extra frames (mpv reports no per-frame latency).
// Run under `taskset -c 0,1` for the two-core figures. With --paced the frames
// come 33 ms apart, as a 30 fps stream brings them: the threads have slept and
// the caches have gone cold by each frame, which back-to-back frames hide.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QOpenGLWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/qt/GLVideoSurfaceView.h"
#include "platform/linux/qt/RasterVideoSurfaceView.h"
#include "support/VideoTestFrames.h"
#include "support/x11/XvfbDisplay.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoRenderer.h"

namespace {

using namespace kavro;
using Clock = std::chrono::steady_clock;

constexpr int sourceWidth = 1920;
constexpr int sourceHeight = 1080;

bool pumpUntil(const std::function<bool()>& done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        // Sleeps until the render queue's repaint request (or another event) arrives.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
    return values[index];
}

double processCPUSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// Waits until the X server has handled everything Qt sent it.
void roundTrip(xcb_connection_t* connection) {
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

std::vector<PixelBufferRef> contentFrames() {
    std::vector<PixelBufferRef> frames;
    for (int phase = 0; phase < 8; ++phase)
        frames.push_back(test::makeDesktopFrameNV12(sourceWidth, sourceHeight, phase));
    return frames;
}

// A view of either kind with what the bench reads of it.
struct ViewUnderTest {
    std::unique_ptr<QWidget> widget;
    std::shared_ptr<platform::VideoSurface> surface;
    // The raster view's pictures finished and the newest one painted; for GL, swaps so far (both).
    std::function<uint64_t()> finishedCount;
    std::function<uint64_t()> shownCount;
};

ViewUnderTest makeView(bool raster) {
    ViewUnderTest view;
    if (raster) {
        auto* widget = new platform::RasterVideoSurfaceView();
        view.widget.reset(widget);
        view.surface = widget->surface();
        view.finishedCount = [surface = widget->surface()] { return surface->pictureCount(); };
        view.shownCount = [widget] { return widget->shownPicture(); };
    } else {
        auto* widget = new platform::GLVideoSurfaceView();
        view.widget.reset(widget);
        view.surface = widget->surface();
        auto swapped = std::make_shared<uint64_t>(0);
        QObject::connect(widget, &QOpenGLWidget::frameSwapped, [swapped] { ++*swapped; });
        view.finishedCount = [swapped] { return *swapped; };
        view.shownCount = [swapped] { return *swapped; };
    }
    return view;
}

void runView(bool raster, int viewWidth, int viewHeight, VideoRenderMode mode, int frames,
             const std::vector<PixelBufferRef>& content, bool paced) {
    ViewUnderTest view = makeView(raster);
    view.widget->resize(viewWidth, viewHeight);
    view.widget->show();
    auto renderer = VideoRenderer::make(view.surface);
    auto presenter = VideoFramePresenter::create(mode);
    renderer->setRenderMode(mode);
    presenter->attach(renderer);
    const char* kind = raster ? "raster" : "gl";
    if (!pumpUntil(
            [&] {
                auto drawable = view.surface->nextDrawable();
                return drawable && drawable->width == viewWidth && drawable->height == viewHeight;
            },
            20)) {
        std::printf("%s %dx%d %s: no drawable\n", kind, viewWidth, viewHeight, rawString(mode).c_str());
        return;
    }
    auto* connection = static_cast<xcb_connection_t*>(
        qApp->nativeInterface<QNativeInterface::QX11Application>()->connection());

    const int warmUp = 5;
    std::vector<double> milliseconds;
    double cpuStart = 0;
    for (int i = 0; i < frames + warmUp; ++i) {
        if (i == warmUp) cpuStart = processCPUSeconds();
        // A repaint of the picture before (one asked for late) is not this frame on screen.
        const uint64_t finishedBefore = view.finishedCount();
        const auto start = Clock::now();
        presenter->present(DecodedVideoFrame{content[static_cast<size_t>(i) % content.size()],
                                             static_cast<uint32_t>(i + 1), SessionGeneration(1)});
        const bool shown = pumpUntil([&] { return view.shownCount() > finishedBefore; }, 10);
        roundTrip(connection);
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!shown) {
            std::printf("%s: frame %d was not shown\n", kind, i);
            return;
        }
        if (i >= warmUp) milliseconds.push_back(elapsed);  // the first ones build programs and buffers
        if (paced) std::this_thread::sleep_until(start + std::chrono::milliseconds(33));
    }
    const double cpu = (processCPUSeconds() - cpuStart) * 1000 / frames;
    presenter->detach(renderer);
    renderer->stop();
    std::printf("%-6s %dx%d window  %-30s p50 %6.2f ms  p99 %6.2f ms  cpu %6.2f ms/frame  (%zu frames)\n",
                kind, viewWidth, viewHeight, rawString(mode).c_str(), percentile(milliseconds, 0.5),
                percentile(milliseconds, 0.99), cpu, milliseconds.size());
    std::fflush(stdout);
}

// The same frames as raw NV12 for mpv.
std::string writeRawFrames(const std::vector<PixelBufferRef>& content) {
    const std::string path = "/dev/shm/kavro-window-bench-" + std::to_string(getpid()) + ".nv12";
    std::ofstream out(path, std::ios::binary);
    for (const auto& frame : content) {
        for (int plane = 0; plane < 2; ++plane) {
            const auto& p = frame->plane(plane);
            const int rowBytes = plane == 0 ? sourceWidth : sourceWidth;
            for (int y = 0; y < p.height; ++y)
                out.write(reinterpret_cast<const char*>(p.data + y * p.pitch), rowBytes);
        }
    }
    return path;
}

struct ChildRun {
    bool ok = false;
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

ChildRun runMPV(const std::string& file, int loops, int viewWidth, int viewHeight) {
    const std::string geometry = std::to_string(viewWidth) + "x" + std::to_string(viewHeight);
    std::vector<std::string> arguments = {"mpv",
                                          "--no-config",
                                          "--really-quiet",
                                          "--no-audio",
                                          "--untimed",
                                          "--vo=x11",
                                          "--no-border",
                                          "--geometry=" + geometry,
                                          "--autofit=" + geometry,
                                          "--no-keepaspect",
                                          "--demuxer=rawvideo",
                                          "--demuxer-rawvideo-w=" + std::to_string(sourceWidth),
                                          "--demuxer-rawvideo-h=" + std::to_string(sourceHeight),
                                          "--demuxer-rawvideo-mp-format=nv12",
                                          "--demuxer-rawvideo-fps=1000",
                                          "--loop-file=" + std::to_string(loops - 1),
                                          file};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ChildRun run;
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "mpv", nullptr, nullptr, argv.data(), environ) != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

void runMPVReference(const std::string& file, int viewWidth, int viewHeight, int frames) {
    const int framesPerLoop = 8;
    const int shortLoops = 5;
    const int longLoops = shortLoops + frames / framesPerLoop;
    // The quickest of three runs each, so a busy machine disturbs the difference less.
    ChildRun shortRun, longRun;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ChildRun a = runMPV(file, shortLoops, viewWidth, viewHeight);
        const ChildRun b = runMPV(file, longLoops, viewWidth, viewHeight);
        if (!a.ok || !b.ok) break;
        if (!shortRun.ok || a.wallSeconds < shortRun.wallSeconds) shortRun = a;
        if (!longRun.ok || b.wallSeconds < longRun.wallSeconds) longRun = b;
    }
    if (!shortRun.ok || !longRun.ok) {
        std::printf("mpv    %dx%d window: mpv --vo=x11 did not run\n", viewWidth, viewHeight);
        return;
    }
    const double extraFrames = (longLoops - shortLoops) * framesPerLoop;
    std::printf(
        "mpv    %dx%d window  %-30s mean %5.2f ms/frame              cpu %6.2f ms/frame  (%d frames)\n",
        viewWidth, viewHeight, "--vo=x11", (longRun.wallSeconds - shortRun.wallSeconds) * 1000 / extraFrames,
        (longRun.cpuSeconds - shortRun.cpuSeconds) * 1000 / extraFrames, static_cast<int>(extraFrames));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool withGL = true;
    bool paced = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-gl") withGL = false;
        if (std::string(argv[i]) == "--paced") paced = true;
    }
    kavro::test::XvfbDisplay display(kavro::test::XvfbDisplay::Options{1920, 1200});
    if (!display.isRunning()) {
        std::fprintf(stderr, "no X server: %s\n", display.failure().c_str());
        return 0;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int qtArgc = 1;
    char name[] = "kavro-window-bench";
    char* qtArgv[] = {name, nullptr};
    QApplication application(qtArgc, qtArgv);
    std::printf("raster view threads per frame: %d; frames %s\n",
                kavro::RasterVideoPipeline::defaultThreadCount(),
                paced ? "33 ms apart (--paced)" : "back to back");
    const auto content = contentFrames();
    const std::string raw = writeRawFrames(content);
    const int frames = 400;
    for (auto [width, height] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
        for (auto mode : {VideoRenderMode::stretchFill, VideoRenderMode::stretchAdaptiveDesktop}) {
            runView(true, width, height, mode, frames, content, paced);
        }
        runMPVReference(raw, width, height, frames);
        if (withGL) runView(false, width, height, VideoRenderMode::stretchFill, 60, content, paced);
    }
    unlink(raw.c_str());
    return 0;
}
