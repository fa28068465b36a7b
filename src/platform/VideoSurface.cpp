#include "platform/VideoSurface.h"

#include "base/Text.h"

namespace kavro::platform {

VideoKernelSet VideoKernelSet::all() {
    VideoKernelSet set;
    for (auto kernel : {VideoKernel::nearestNeighbor, VideoKernel::area2, VideoKernel::area4,
                        VideoKernel::pixelCenterLinear, VideoKernel::defringe, VideoKernel::bicubic}) {
        set.insert(kernel);
    }
    return set;
}

bool VideoFilterStep::isResample() const {
    switch (kind) {
        case Kind::lanczos:
        case Kind::bicubic:
        case Kind::nearestNeighbor:
        case Kind::area2:
        case Kind::area4:
        case Kind::pixelCenterLinear:
        case Kind::affineSmooth:
            return true;
        default:
            return false;
    }
}

std::string VideoFilterStep::description() const {
    static constexpr const char* names[] = {
        "lanczos",      "bicubic",           "nearestNeighbor", "area2",
        "area4",        "pixelCenterLinear", "affineSmooth",    "linearToSRGB",
        "sRGBToLinear", "saturation",        "contrast",        "gainBias",
        "toneCurve",    "defringe",          "unsharpMask",     "sharpenLuminance",
    };
    std::vector<std::string> parts = {names[static_cast<int>(kind)]};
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
