// Runs video draw requests with OpenGL 3.3 (core) in the context that is
// current on the calling thread, straight into a given framebuffer: the source
// planes are uploaded, and each stage of the request's filter plan runs as a
// horizontal pass into a floating-point target and a vertical pass, with
// weights built once per geometry. The source's conversion folds into the
// first pass (or, when many taps would convert each sample again, runs once
// before it); sharpening and colour steps fold into the second. GL thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/VideoSurface.h"
#include "video_receive/drawing/VideoFilterPlan.h"

class QOpenGLExtraFunctions;

namespace kavro::platform {

class GLVideoPipeline {
  public:
    struct Options {
        // For tests: these kernels count as failed to build (the defringe program gets a broken source).
        VideoKernelSet brokenKernels;
    };

    explicit GLVideoPipeline(Options options = {});
    ~GLVideoPipeline();  // the creating context must be current
    GLVideoPipeline(const GLVideoPipeline&) = delete;
    GLVideoPipeline& operator=(const GLVideoPipeline&) = delete;

    // Builds the programs every frame needs; false when one fails (then nothing can be
    // drawn). An optional kernel whose program fails is left out.
    bool initialize();
    VideoKernelSet availableKernels() const { return kernels_; }
    // Compiler and linker messages of the programs that failed.
    const std::string& buildLog() const { return buildLog_; }

    // Black, then the request's picture, into `framebuffer` of width × height. When
    // that size is not the request's drawable, the picture is stretched to match.
    void draw(const VideoDrawRequest& request, unsigned framebuffer, int width, int height);
    void drawBlack(unsigned framebuffer, int width, int height);
    // Waits until the GPU has finished every command issued so far.
    void finish();
    // Shader passes the last draw ran.
    int lastPassCount() const { return lastPassCount_; }

  private:
    struct Program;
    struct Target;
    struct TapTexture;
    struct PreparedPlan;
    struct Input;
    struct Output;

    Program* program(const std::string& source);
    Target* acquireTarget(int width, int height, int attachments, bool precise);
    void release(Target* target);
    TapTexture makeTapTexture(const FilterTapTable& table);
    void deleteTapTextures(PreparedPlan& plan);
    PreparedPlan& prepare(const VideoDrawRequest& request);
    void upload(const PixelBufferRef& buffer);
    bool runStage(const VideoFilterStage& stage, size_t index, const Input& input, const Output& output);
    void bindInput(Program& program, const Input& input);
    void bindOutput(Program& program, const Output& output);
    void clear(unsigned framebuffer, int width, int height);

    Options options_;
    QOpenGLExtraFunctions* gl_ = nullptr;
    bool usable_ = false;
    VideoKernelSet kernels_;
    std::string buildLog_;
    unsigned vertexArray_ = 0;
    std::map<std::string, std::unique_ptr<Program>> programs_;
    std::vector<std::unique_ptr<Target>> targets_;
    std::unique_ptr<PreparedPlan> plan_;
    unsigned planeTextures_[2] = {0, 0};
    int planeSizes_[2][3] = {{0, 0, 0}, {0, 0, 0}};  // width, height, format of each plane texture
    PixelBufferRef uploaded_;
    uint64_t frameNumber_ = 0;
    int lastPassCount_ = 0;
};

}  // namespace kavro::platform
