// Where the video renderer draws: a surface hands out drawables, takes one
// finished draw request per frame (the decoded picture, the part of it that is
// shown, where it lands and the filter steps in between) and reports which of
// its optional kernels it has. Callable from any thread; never blocks on drawing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/Geometry.h"
#include "model/PixelBuffer.h"

namespace kavro::platform {

// The scaling and defringe kernels that a surface builds separately and may
// lack; the renderer substitutes a fallback for a missing one.
enum class VideoKernel { nearestNeighbor, area2, area4, pixelCenterLinear, defringe, bicubic };

class VideoKernelSet {
  public:
    static VideoKernelSet all();
    bool has(VideoKernel kernel) const { return (bits_ & bit(kernel)) != 0; }
    void insert(VideoKernel kernel) { bits_ |= bit(kernel); }
    void erase(VideoKernel kernel) { bits_ &= ~bit(kernel); }
    bool operator==(const VideoKernelSet&) const = default;

  private:
    static uint32_t bit(VideoKernel kernel) { return 1u << static_cast<uint32_t>(kernel); }
    uint32_t bits_ = 0;
};

// One operation of a frame's filter chain. Resampling steps produce an image of
// (width, height); the others keep the size. Every step works on the values of
// the working space (linear light unless the request says otherwise).
struct VideoFilterStep {
    enum class Kind {
        lanczos,            // Lanczos-3, support widened by the reduction factor
        bicubic,            // the (B, C) cubic family: a = B, b = C; widened like Lanczos
        nearestNeighbor,    // the source pixel under the output pixel's centre
        area2,              // mean of 2×2 bilinear samples spread over the footprint
        area4,              // mean of 4×4 bilinear samples spread over the footprint
        pixelCenterLinear,  // bilinear at the output centre mapped to the source (the kernel)
        affineSmooth,       // bilinear affine scale (the built-in transform)
        linearToSRGB,       // sRGB encoding, mirrored for negative values
        sRGBToLinear,       // its inverse
        saturation,         // a = saturation (0: Rec. 709 luma grey)
        contrast,           // a = contrast about mid-grey 0.5
        gainBias,           // rgb × a + b
        toneCurve,          // smooth spline through (0, 0.25, 0.5, 0.75, 1) → curve
        defringe,           // a = amount: coloured high-contrast edges pulled towards grey
        unsharpMask,        // a = Gaussian σ in pixels, b = intensity
        sharpenLuminance,   // a = sharpness: unsharp mask of luma only, σ = lumaSharpenRadius
    };
    static constexpr double lumaSharpenRadius = 1.69;

    Kind kind = Kind::lanczos;
    int width = 0;
    int height = 0;
    double a = 0;
    double b = 0;
    std::array<double, 5> curve{};

    bool isResample() const;
    // Changes each pixel from its own colour alone; per channel: R, G and B each by the same function.
    static bool isColourOnly(Kind kind);
    static bool isPerChannel(Kind kind);
    // "lanczos 640x360", "unsharpMask 0.65 0.22", … for logs and test messages.
    std::string description() const;
    bool operator==(const VideoFilterStep&) const = default;

    static VideoFilterStep resample(Kind kind, int width, int height);
    static VideoFilterStep bicubic(int width, int height, double B, double C);
    static VideoFilterStep point(Kind kind, double a = 0, double b = 0);
    static VideoFilterStep toneCurve(std::array<double, 5> curve);
};

struct VideoDrawRequest {
    PixelBufferRef pixelBuffer;
    Rect visibleSourceRect;  // source pixels, origin bottom-left, whole numbers
    Rect destinationRect;    // drawable pixels, origin bottom-left; the result is placed at its origin
    std::vector<VideoFilterStep> steps;
    // False: no colour management; the chain sees the encoded values and they are shown as they come out.
    bool linearWorkingSpace = true;
    int drawableWidth = 0;
    int drawableHeight = 0;
};

class VideoSurface {
  public:
    struct Geometry {
        Size logicalSize;   // the view's size in points
        Size drawableSize;  // pixels: logical size × backing scale, at least 1 × 1
        double backingScaleFactor = 1.0;
        bool operator==(const Geometry&) const = default;
    };
    struct Drawable {
        int width = 0;
        int height = 0;
    };

    virtual ~VideoSurface() = default;
    // Receives the current geometry at once and every later change (from the UI thread).
    virtual void setGeometryHandler(std::function<void(const Geometry&)> handler) = 0;
    virtual VideoKernelSet availableKernels() const = 0;
    // The drawable the next frame is drawn into; none when nothing can be drawn now.
    virtual std::optional<Drawable> nextDrawable() = 0;
    // Opaque black, then the request's picture; true once the frame is handed to the display.
    virtual bool present(VideoDrawRequest request) = 0;
    virtual void presentBlack() = 0;
};

}  // namespace kavro::platform
