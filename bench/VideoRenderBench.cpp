// Frame cost of every render mode on the GL surface (Mesa under Xvfb here), on
// the raster view's CPU pipeline (its own threads, and one thread: the CPU time
// a frame costs) and on the CPU reference, at 3840×2160 → 1920×1080,
// 1920×1080 → 1440×810 and 1920×1080 → 1280×720, from a full-range BT.709 NV12
// chart as the H.264 decoder delivers frames; the GL figures count the shader
// passes a frame takes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <cstdio>
#include <memory>

#include "platform/linux/qt/GLVideoPipeline.h"
#include "support/RenderTestFrames.h"
#include "support/x11/XvfbDisplay.h"
#include "video_receive/drawing/RasterVideoPipeline.h"
#include "video_receive/drawing/VideoReferenceRenderer.h"

namespace {

using namespace kavro;

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

struct GLContext {
    QOffscreenSurface surface;
    QOpenGLContext context;
    std::unique_ptr<platform::GLVideoPipeline> pipeline;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kavro::test::XvfbDisplay display;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<GLContext> context;
    if (display.isRunning()) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int qtArgc = 1;
        static char name[] = "kavro-bench";
        static char* qtArgv[] = {name, nullptr};
        application = std::make_unique<QApplication>(qtArgc, qtArgv);
        context = std::make_unique<GLContext>();
        auto& gl = *context;
        QSurfaceFormat format;
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        gl.surface.setFormat(format);
        gl.surface.create();
        gl.context.setFormat(format);
        if (gl.context.create() && gl.context.makeCurrent(&gl.surface)) {
            gl.pipeline = std::make_unique<platform::GLVideoPipeline>();
            if (!gl.pipeline->initialize()) gl.pipeline.reset();
        }
    }
    platform::GLVideoPipeline* pipeline = context ? context->pipeline.get() : nullptr;
    if (!pipeline)
        std::fprintf(stderr, "no GL pipeline (%s): GL figures skipped\n", display.failure().c_str());

    struct Geometry {
        const char* name;
        int sourceWidth, sourceHeight, width, height;
    };
    static const Geometry geometries[] = {{"3840x2160->1920x1080", 3840, 2160, 1920, 1080},
                                          {"1920x1080->1440x810", 1920, 1080, 1440, 810},
                                          {"1920x1080->1280x720", 1920, 1080, 1280, 720}};
    static std::vector<PixelBufferRef> frames;
    for (const auto& g : geometries)
        frames.push_back(
            test::chartFrameNV12(g.sourceWidth, g.sourceHeight, ColorRange::full, ColorMatrix::bt709));

    for (size_t i = 0; i < std::size(geometries); ++i) {
        for (auto mode : allVideoRenderModes()) {
            const auto request =
                test::drawRequestFor(mode, frames[i], geometries[i].width, geometries[i].height);
            const std::string suffix = std::string(rawValue(mode)) + "/" + geometries[i].name;
            if (pipeline) {
                benchmark::RegisterBenchmark(
                    ("GL/" + suffix).c_str(),
                    [request, pipeline](benchmark::State& state) {
                        // The view's framebuffer: 8-bit RGBA of the drawable's size.
                        QOpenGLFramebufferObject target(request.drawableWidth, request.drawableHeight);
                        // Programs and weights are made once per chain and geometry, before the clock runs.
                        pipeline->draw(request, target.handle(), request.drawableWidth,
                                       request.drawableHeight);
                        pipeline->finish();
                        for (auto _ : state) {
                            pipeline->draw(request, target.handle(), request.drawableWidth,
                                           request.drawableHeight);
                            pipeline->finish();
                        }
                        state.counters["passes"] = pipeline->lastPassCount();
                    })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
            for (int threads : {RasterVideoPipeline::defaultThreadCount(), 1}) {
                const std::string name = (threads == 1 ? "Raster1/" : "Raster/") + suffix;
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [request, threads](benchmark::State& state) {
                        RasterVideoPipeline raster(threads);
                        std::vector<uint8_t> target(static_cast<size_t>(request.drawableWidth) *
                                                    request.drawableHeight * 4);
                        const double cpuStart = processCPUSeconds();
                        for (auto _ : state) {
                            raster.draw(request, target.data(),
                                        static_cast<size_t>(request.drawableWidth) * 4);
                        }
                        // Every thread's CPU time, not only the caller's as the cpu column shows.
                        state.counters["process_cpu_ms"] = benchmark::Counter(
                            (processCPUSeconds() - cpuStart) * 1000, benchmark::Counter::kAvgIterations);
                    })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
            benchmark::RegisterBenchmark(("CPU/" + suffix).c_str(),
                                         [request](benchmark::State& state) {
                                             for (auto _ : state) {
                                                 benchmark::DoNotOptimize(renderReference(request));
                                             }
                                         })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (context) {
        context->pipeline.reset();
        context->context.doneCurrent();
    }
    context.reset();
    application.reset();
    return 0;
}
