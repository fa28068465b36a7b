#include "platform/VideoFilterMath.h"

#include <algorithm>
#include <cmath>

namespace kavro::platform {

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

}  // namespace kavro::platform
