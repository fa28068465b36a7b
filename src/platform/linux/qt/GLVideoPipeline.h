// Runs video draw requests with OpenGL 3.3 (core) in the context that is
// current on the calling thread: the source planes are uploaded, converted and
// cropped, each filter step runs as one or two shader passes on float
// textures, and the result is composed on black into a drawable-sized texture
// that can be shown (and shown again) in any framebuffer. GL thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/VideoSurface.h"

class QOpenGLExtraFunctions;

namespace kavro::platform {

class GLVideoPipeline {
  public:
    struct Options {
        // For tests: these kernels get a source that does not compile.
        VideoKernelSet brokenKernels;
    };

    explicit GLVideoPipeline(Options options = {});
    ~GLVideoPipeline();  // the creating context must be current
    GLVideoPipeline(const GLVideoPipeline&) = delete;
    GLVideoPipeline& operator=(const GLVideoPipeline&) = delete;

    // Builds every program; false when one the pipeline cannot do without fails
    // (then nothing can be drawn). An optional kernel that fails is left out.
    bool initialize();
    bool isUsable() const { return usable_; }
    VideoKernelSet availableKernels() const { return kernels_; }
    // Compiler and linker messages of the programs that failed.
    const std::string& buildLog() const { return buildLog_; }

    // Composes a frame: black drawable, then the request's picture.
    void draw(const VideoDrawRequest& request);
    // Composes an all-black frame of the given size.
    void drawBlack(int width, int height);
    // Shows the last composed frame in a framebuffer (stretched when the size differs); black without one.
    void present(unsigned framebuffer, int width, int height);
    // Waits until the GPU has finished every command issued so far.
    void finish();

  private:
    struct Program;
    struct Target;
    Target* acquireTarget(int width, int height, bool floatingPoint);
    void release(Target* target);
    void runPass(Target* output);
    Target* uploadAndConvert(const VideoDrawRequest& request);
    Target* runStep(Target* input, const VideoFilterStep& step);
    // One pass from `input` into a new target of width × height (input released unless kept).
    Target* pass(Program& program, Target* input, int width, int height,
                 const std::function<void(Program&)>& setUniforms, bool keepInput = false);
    Target* separablePass(Program& program, Target* input, int width, int height, int axis,
                          const VideoFilterStep& step, bool keepInput = false);
    Target* blur(Target* input, double sigma);
    void compose(Target* picture, int left, int bottom, int width, int height, bool encode);

    Options options_;
    QOpenGLExtraFunctions* gl_ = nullptr;
    bool usable_ = false;
    VideoKernelSet kernels_;
    std::string buildLog_;
    unsigned vertexArray_ = 0;
    std::vector<std::unique_ptr<Program>> programs_;
    std::vector<std::unique_ptr<Target>> targets_;
    unsigned planeTextures_[2] = {0, 0};
    int planeSizes_[2][3] = {{0, 0, 0}, {0, 0, 0}};  // width, height, format of each plane texture
    Target* composed_ = nullptr;
    uint64_t frameNumber_ = 0;
};

}  // namespace kavro::platform
