// Numbers shared by every implementation of the video filter steps: the
// YCbCr→RGB conversion of a buffer's range and matrix, the sRGB transfer
// functions, Rec. 709 luma, the tone-curve spline and the taps of the
// separable resampling kernels. Pure functions.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "model/PixelBuffer.h"

namespace kavro {

inline constexpr std::array<double, 3> rec709LumaWeights = {0.2126, 0.7152, 0.0722};

// rgb' = Y' + matrix · (Cb', Cr'), with Y' = (Y/255 − yOffset) × yScale and
// C' = (C/255 − 128/255) × chromaScale.
struct YCbCrConversion {
    double yOffset = 0;
    double yScale = 1;
    double chromaScale = 1;
    double rCr = 0;
    double gCb = 0;
    double gCr = 0;
    double bCb = 0;
};
YCbCrConversion yCbCrConversion(ColorRange range, ColorMatrix matrix);

// The sRGB curves, mirrored through zero so values outside [0, 1] keep their sign.
double srgbEncode(double linear);
double srgbDecode(double encoded);

// A natural cubic spline through (0, y0), (0.25, y1), (0.5, y2), (0.75, y3), (1, y4):
// per segment the coefficients of y = c0 + c1·t + c2·t² + c3·t³, t = x − segment start.
using ToneCurveSegments = std::array<std::array<double, 4>, 4>;
ToneCurveSegments toneCurveSegments(const std::array<double, 5>& points);
// Input clamped to [0, 1].
double evaluateToneCurve(const ToneCurveSegments& segments, double x);

// Whole taps on each side of a discrete Gaussian of deviation sigma.
int gaussianTapRadius(double sigma);

double lanczos3(double x);
// The Mitchell–Netravali family of cubics.
double cubicBC(double x, double B, double C);

// Normalised weights of one output sample of a separable filter along an axis,
// for input indices first, first + 1, … (which may lie outside the input).
struct FilterTaps {
    int first = 0;
    std::vector<double> weights;
};
// Output centre (i + 0.5) mapped into the input; the kernel is stretched by the
// reduction factor so a reduction never aliases.
std::vector<FilterTaps> resampleTaps(int inSize, int outSize, double kernelRadius,
                                     const std::function<double(double)>& kernel);
// The same-size taps of a Gaussian of deviation sigma, cut beyond its whole-tap radius.
std::vector<FilterTaps> gaussianTaps(int size, double sigma);

}  // namespace kavro
