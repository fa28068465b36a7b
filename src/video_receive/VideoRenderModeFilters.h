// The filter chain of each render mode, built per frame as a list of steps for
// the surface (and the CPU reference) to run, with the fixed fallback of every
// optional kernel, its once-per-renderer warning, and the names and numbers the
// scale log shows. Used on the render queue only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/VideoRenderMode.h"
#include "platform/VideoSurface.h"
#include "video_receive/VideoViewportGeometry.h"

namespace kavro {

// Which fallback warnings a renderer has written; never reset.
struct VideoRenderFallbackFlags {
    bool nearestKernelFallbackLogged = false;
    bool areaKernelFallbackLogged = false;
    bool bicubicFallbackLogged = false;
    bool pixelCenterFallbackLogged = false;
    bool defringeFallbackLogged = false;
};

// A chain being built: the steps so far and the size of the image they produce.
class VideoFilterChain {
  public:
    VideoFilterChain(int width, int height, platform::VideoKernelSet kernels,
                     VideoRenderFallbackFlags& flags);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<platform::VideoFilterStep>& steps() const { return steps_; }
    std::vector<platform::VideoFilterStep> takeSteps() { return std::move(steps_); }

    void lanczosScale(int width, int height);
    void multipassLanczosScale(int width, int height);
    void integerBoxLanczosScale(int width, int height);
    void areaScale(int taps, int width, int height);
    void nearestNeighborScale(int width, int height, double sx, double sy);
    void pixelCenterLinearScale(int width, int height, double sx, double sy);
    void affineScale(double sx, double sy);
    void bicubicScale(int width, int height, double sx, double sy, double B, double C);
    void gammaSpaceLanczosScale(int width, int height);
    void defringe(double amount);
    void unsharpMask(double intensity);
    void localContrast(double radius, double intensity);
    void colorGainBias(double gain, double bias);
    void sCurve(bool strong);
    void saturation(double value);
    void contrast(double value);
    void sharpenLuminance(double sharpness);

  private:
    void resample(platform::VideoFilterStep::Kind kind, int width, int height);
    void add(platform::VideoFilterStep step) { steps_.push_back(step); }

    int width_;
    int height_;
    platform::VideoKernelSet kernels_;
    VideoRenderFallbackFlags& flags_;
    std::vector<platform::VideoFilterStep> steps_;
};

// |sx − 1| < 0.0001 and |sy − 1| < 0.0001: every mode draws the picture unchanged.
bool isIdentityScale(const VideoScalePlan& plan);
// m = min(sx, sy).
double minimumScale(const VideoScalePlan& plan);

// The chain of `mode` for a cropped source of the plan's visible size.
std::vector<platform::VideoFilterStep> applyModeFilter(const VideoScalePlan& plan, VideoRenderMode mode,
                                                       platform::VideoKernelSet kernels,
                                                       VideoRenderFallbackFlags& flags);
// The two direct-sRGB modes run without colour management.
bool usesLinearWorkingSpace(VideoRenderMode mode);
// Everything a surface needs to draw the picture by the plan in the plan's mode.
platform::VideoDrawRequest makeDrawRequest(const VideoScalePlan& plan, PixelBufferRef pixelBuffer,
                                           int drawableWidth, int drawableHeight,
                                           platform::VideoKernelSet kernels, VideoRenderFallbackFlags& flags);

double sharpnessAmount(VideoRenderMode mode, double m);
// The contrast the scale log shows.
double logContrast(VideoRenderMode mode, double m);
int multipassHalvingCount(const VideoScalePlan& plan);
int integerBoxHalvingCount(const VideoScalePlan& plan);
std::string filterName(VideoRenderMode mode, const VideoScalePlan& plan, double sharpness,
                       platform::VideoKernelSet kernels);

std::string scaleLogSignature(const VideoScalePlan& plan, Size source, Size drawable);
std::string scaleLogMessage(const VideoScalePlan& plan, Size source, Size drawable,
                            platform::VideoKernelSet kernels);

}  // namespace kavro
