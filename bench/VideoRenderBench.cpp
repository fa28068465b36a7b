// Frame cost of every render mode on the GL surface (Mesa under Xvfb here) and
// on the CPU reference, at 3840×2160 → 1920×1080 and 1920×1080 → 1440×810,
// from a full-range BT.709 NV12 chart as the H.264 decoder delivers frames.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <cstdio>
#include <memory>

#include "platform/linux/qt/GLVideoPipeline.h"
#include "support/RenderTestFrames.h"
#include "support/XvfbDisplay.h"
#include "video_receive/VideoReferenceRenderer.h"

namespace {

using namespace kavro;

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
                                          {"1920x1080->1440x810", 1920, 1080, 1440, 810}};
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
                benchmark::RegisterBenchmark(("GL/" + suffix).c_str(),
                                             [request, pipeline](benchmark::State& state) {
                                                 for (auto _ : state) {
                                                     pipeline->draw(request);
                                                     pipeline->finish();
                                                 }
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
