#include "video_receive/drawing/VideoFilterMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kavro {

YCbCrConversion yCbCrConversion(ColorRange range, ColorMatrix matrix) {
    const double kr = matrix == ColorMatrix::bt709 ? 0.2126 : 0.299;
    const double kb = matrix == ColorMatrix::bt709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    YCbCrConversion c;
    if (range == ColorRange::video) {
        c.yOffset = 16.0 / 255.0;
        c.yScale = 255.0 / 219.0;
        c.chromaScale = 255.0 / 224.0;
    }
    c.rCr = 2.0 * (1.0 - kr);
    c.bCb = 2.0 * (1.0 - kb);
    c.gCb = -2.0 * kb * (1.0 - kb) / kg;
    c.gCr = -2.0 * kr * (1.0 - kr) / kg;
    return c;
}

double srgbEncode(double linear) {
    double magnitude = std::fabs(linear);
    double encoded =
        magnitude <= 0.0031308 ? magnitude * 12.92 : 1.055 * std::pow(magnitude, 1.0 / 2.4) - 0.055;
    return std::copysign(encoded, linear);
}

double srgbDecode(double encoded) {
    double magnitude = std::fabs(encoded);
    double linear = magnitude <= 0.04045 ? magnitude / 12.92 : std::pow((magnitude + 0.055) / 1.055, 2.4);
    return std::copysign(linear, encoded);
}

ToneCurveSegments toneCurveSegments(const std::array<double, 5>& y) {
    // Second derivatives M1..M3 of the natural spline (M0 = M4 = 0), equal spacing h:
    // M[i-1] + 4 M[i] + M[i+1] = 6 (y[i-1] − 2 y[i] + y[i+1]) / h².
    constexpr double h = 0.25;
    std::array<double, 5> m{};
    std::array<double, 3> rhs{};
    for (int i = 1; i <= 3; ++i) rhs[i - 1] = 6.0 * (y[i - 1] - 2.0 * y[i] + y[i + 1]) / (h * h);
    // Thomas algorithm on the 3×3 system with diagonal 4 and off-diagonals 1.
    std::array<double, 3> c{}, d{};
    c[0] = 1.0 / 4.0;
    d[0] = rhs[0] / 4.0;
    for (int i = 1; i < 3; ++i) {
        double denominator = 4.0 - c[i - 1];
        c[i] = 1.0 / denominator;
        d[i] = (rhs[i] - d[i - 1]) / denominator;
    }
    m[3] = d[2];
    for (int i = 1; i >= 0; --i) m[i + 1] = d[i] - c[i] * m[i + 2];
    ToneCurveSegments segments{};
    for (int i = 0; i < 4; ++i) {
        segments[i][0] = y[i];
        segments[i][1] = (y[i + 1] - y[i]) / h - h * (2.0 * m[i] + m[i + 1]) / 6.0;
        segments[i][2] = m[i] / 2.0;
        segments[i][3] = (m[i + 1] - m[i]) / (6.0 * h);
    }
    return segments;
}

double evaluateToneCurve(const ToneCurveSegments& segments, double x) {
    x = std::clamp(x, 0.0, 1.0);
    int index = std::min(static_cast<int>(x / 0.25), 3);
    double t = x - 0.25 * index;
    const auto& s = segments[index];
    return s[0] + t * (s[1] + t * (s[2] + t * s[3]));
}

int gaussianTapRadius(double sigma) {
    return std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
}

double lanczos3(double x) {
    constexpr double a = 3.0;
    if (x == 0) return 1.0;
    if (std::fabs(x) >= a) return 0.0;
    const double px = std::numbers::pi * x;
    return a * std::sin(px) * std::sin(px / a) / (px * px);
}

double cubicBC(double x, double B, double C) {
    x = std::fabs(x);
    if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
    if (x < 2) {
        return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x +
                (8 * B + 24 * C)) /
               6;
    }
    return 0;
}

std::vector<FilterTaps> resampleTaps(int inSize, int outSize, double kernelRadius,
                                     const std::function<double(double)>& kernel) {
    const double ratio = static_cast<double>(inSize) / outSize;
    const double support = std::max(1.0, ratio);
    const double radius = kernelRadius * support;
    std::vector<FilterTaps> all(outSize);
    for (int i = 0; i < outSize; ++i) {
        const double centre = (i + 0.5) * ratio;
        FilterTaps& taps = all[i];
        taps.first = static_cast<int>(std::floor(centre - radius));
        const int last = static_cast<int>(std::ceil(centre + radius));
        double sum = 0;
        for (int j = taps.first; j <= last; ++j) {
            const double w = kernel((j + 0.5 - centre) / support);
            taps.weights.push_back(w);
            sum += w;
        }
        for (double& w : taps.weights) w /= sum;
    }
    return all;
}

std::vector<FilterTaps> gaussianTaps(int size, double sigma) {
    const int radius = gaussianTapRadius(sigma);
    return resampleTaps(size, size, radius, [&](double x) {
        return std::fabs(x) > radius ? 0.0 : std::exp(-(x * x) / (2 * sigma * sigma));
    });
}

}  // namespace kavro
