#include "platform/VideoSurface.h"

#include "base/Text.h"
#include "model/EnumTraits.h"

namespace kavro::platform {

VideoKernelSet VideoKernelSet::all() {
    VideoKernelSet set;
    for (auto kernel : {VideoKernel::nearestNeighbor, VideoKernel::area2, VideoKernel::area4,
                        VideoKernel::pixelCenterLinear, VideoKernel::defringe, VideoKernel::bicubic}) {
        set.insert(kernel);
    }
    return set;
}

namespace {

// What each kind of step is, in the order of the enumeration. Colour-only steps
// look at one pixel at a time; per-channel ones also treat R, G and B alike and apart.
struct StepTraits {
    const char* name;
    bool resamples;
    bool colourOnly;
    bool perChannel;
};
constexpr auto stepTraits = enumTable<VideoFilterStep::Kind, StepTraits>({
    {"lanczos", true, false, false},
    {"bicubic", true, false, false},
    {"nearestNeighbor", true, false, false},
    {"area2", true, false, false},
    {"area4", true, false, false},
    {"pixelCenterLinear", true, false, false},
    {"affineSmooth", true, false, false},
    {"linearToSRGB", false, true, true},
    {"sRGBToLinear", false, true, true},
    {"saturation", false, true, false},
    {"contrast", false, true, true},
    {"gainBias", false, true, true},
    {"toneCurve", false, true, true},
    {"defringe", false, false, false},
    {"unsharpMask", false, false, false},
    {"sharpenLuminance", false, false, false},
});

const StepTraits& traits(VideoFilterStep::Kind kind) {
    return stepTraits[static_cast<size_t>(kind)];
}

}  // namespace

bool VideoFilterStep::isResample() const {
    return traits(kind).resamples;
}

bool VideoFilterStep::isColourOnly(Kind kind) {
    return traits(kind).colourOnly;
}

bool VideoFilterStep::isPerChannel(Kind kind) {
    return traits(kind).perChannel;
}

std::string VideoFilterStep::description() const {
    std::vector<std::string> parts = {traits(kind).name};
    if (isResample()) parts.push_back(std::to_string(width) + "x" + std::to_string(height));
    switch (kind) {
        case Kind::bicubic:
        case Kind::gainBias:
        case Kind::unsharpMask:
            parts.push_back(shortestDecimal(a));
            parts.push_back(shortestDecimal(b));
            break;
        case Kind::saturation:
        case Kind::contrast:
        case Kind::defringe:
        case Kind::sharpenLuminance:
            parts.push_back(shortestDecimal(a));
            break;
        case Kind::toneCurve:
            for (double y : curve) parts.push_back(shortestDecimal(y));
            break;
        default:
            break;
    }
    const std::string text = join(parts, " ");
    return text;
}

VideoFilterStep VideoFilterStep::resample(Kind kind, int width, int height) {
    VideoFilterStep step;
    step.kind = kind;
    step.width = width;
    step.height = height;
    return step;
}

VideoFilterStep VideoFilterStep::bicubic(int width, int height, double B, double C) {
    VideoFilterStep step = resample(Kind::bicubic, width, height);
    step.a = B;
    step.b = C;
    return step;
}

VideoFilterStep VideoFilterStep::point(Kind kind, double a, double b) {
    VideoFilterStep step;
    step.kind = kind;
    step.a = a;
    step.b = b;
    return step;
}

VideoFilterStep VideoFilterStep::toneCurve(std::array<double, 5> curve) {
    VideoFilterStep step;
    step.kind = Kind::toneCurve;
    step.curve = curve;
    return step;
}

}  // namespace kavro::platform
