// Time from a decoded frame handed to the presenter until its pixels are in
// the window: presenter → renderer (render queue: plan and filter chain) →
// GL surface view (UI thread: upload, convert, scale, compose) → buffer swap.
// 1920×1080 NV12 frames, full range BT.709 as the H.264 decoder delivers
// them, shown in a 1920×1080 view and in a 1280×720 one, in the default mode
// (stretch-fill) and in the heaviest common one (Lanczos with sharpening).
// Mesa's software GL under a private Xvfb screen here; one frame at a time.
// Prints p50, p99 and the mean in milliseconds.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/linux/qt/GLVideoSurfaceView.h"
#include "support/VideoTestFrames.h"
#include "support/XvfbDisplay.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoRenderer.h"

namespace {

using namespace kavro;
using Clock = std::chrono::steady_clock;

bool pumpUntil(const std::function<bool()>& done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
    return values[index];
}

void run(int viewWidth, int viewHeight, VideoRenderMode mode, int frames) {
    platform::GLVideoSurfaceView view;
    view.resize(viewWidth, viewHeight);
    view.show();
    auto renderer = VideoRenderer::make(view.surface());
    auto presenter = VideoFramePresenter::create(mode);
    renderer->setRenderMode(mode);
    presenter->attach(renderer);
    if (!pumpUntil(
            [&] {
                auto drawable = view.surface()->nextDrawable();
                return drawable && drawable->width == viewWidth && drawable->height == viewHeight;
            },
            20)) {
        std::printf("%dx%d %s: no GL drawable\n", viewWidth, viewHeight, rawString(mode).c_str());
        return;
    }

    // The number of composed repaints as of the newest swap.
    int swappedComposed = 0;
    QObject::connect(&view, &QOpenGLWidget::frameSwapped, [&] { swappedComposed = view.composedCount(); });
    // A few frames of content that changes, made before the clock runs.
    std::vector<PixelBufferRef> content;
    for (int phase = 0; phase < 8; ++phase) content.push_back(test::makeDesktopFrameNV12(1920, 1080, phase));

    std::vector<double> milliseconds;
    for (int i = 0; i < frames + 5; ++i) {
        const int composedBefore = view.composedCount();
        const auto start = Clock::now();
        presenter->present(DecodedVideoFrame{content[static_cast<size_t>(i) % content.size()],
                                             static_cast<uint32_t>(i + 1), SessionGeneration(1)});
        // Composed, then swapped: the first swap after the repaint that composed it.
        const bool swapped = pumpUntil([&] { return swappedComposed > composedBefore; }, 10);
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!swapped) {
            std::printf("frame %d was not shown\n", i);
            return;
        }
        if (i >= 5) milliseconds.push_back(elapsed);  // the first ones build programs and textures
    }
    presenter->detach(renderer);
    renderer->stop();
    double sum = 0;
    for (double value : milliseconds) sum += value;
    std::printf(
        "1920x1080 frame -> %dx%d window, %-22s p50 %6.2f ms  p99 %6.2f ms  mean %6.2f ms  (%zu frames)\n",
        viewWidth, viewHeight, rawString(mode).c_str(), percentile(milliseconds, 0.5),
        percentile(milliseconds, 0.99), sum / milliseconds.size(), milliseconds.size());
}

}  // namespace

int main() {
    kavro::test::XvfbDisplay display(kavro::test::XvfbDisplay::Options{1920, 1200});
    if (!display.isRunning()) {
        std::fprintf(stderr, "no X server: %s\n", display.failure().c_str());
        return 0;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "kavro-window-bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    for (auto mode : {VideoRenderMode::stretchFill, VideoRenderMode::stretchLanczosClean}) {
        run(1920, 1080, mode, 200);
        run(1280, 720, mode, 200);
    }
    return 0;
}
