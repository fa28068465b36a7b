#include "video_receive/drawing/RasterPixelSteps.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// gcc 12 takes the undefined inputs of its own 512-bit intrinsics for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kavro::raster_detail {

using platform::VideoFilterStep;

namespace {

constexpr int32_t lumaR = 3483;
constexpr int32_t lumaG = 11718;
constexpr int32_t lumaB = 1183;
static_assert(lumaR + lumaG + lumaB == fixedOne);

// Each built for AVX2 and without, picked at load time; the plain entry points below keep
// the clones inside this file, which is how both gcc and clang call them.
__attribute__((target_clones("avx2", "default"))) void addDetailClones(int16_t* row, const int16_t* sharp,
                                                                       const int16_t* blurred, int32_t amount,
                                                                       int width) {
    for (int x = 0; x < width; ++x) {
        const int32_t detail = (amount * (sharp[x] - blurred[x]) + fixedHalf) >> fixedShift;
        row[x] = static_cast<int16_t>(std::clamp(row[x] + detail, -32768, 32767));
    }
}

__attribute__((target_clones("avx2", "default"))) void lumaRowClones(const int16_t* r, const int16_t* g,
                                                                     const int16_t* b, int16_t* out,
                                                                     int width) {
    for (int x = 0; x < width; ++x) {
        const int32_t y = (lumaR * r[x] + lumaG * g[x] + lumaB * b[x] + fixedHalf) >> fixedShift;
        out[x] = static_cast<int16_t>(std::clamp(y, -32768, 32767));
    }
}

__attribute__((target_clones("avx2", "default"))) void defringeRowClones(const int16_t* const* in,
                                                                         const int16_t* luma,
                                                                         const int16_t* above,
                                                                         const int16_t* below, float amount,
                                                                         int16_t* const* out, int width) {
    constexpr float unit = 1.0f / fixedOne;
    const int16_t* r = in[0];
    const int16_t* g = in[1];
    const int16_t* b = in[2];
    for (int x = 0; x < width; ++x) {
        const float yc = luma[x] * unit;
        const float edge =
            std::max(std::max(std::fabs(yc - luma[x - 1] * unit), std::fabs(yc - luma[x + 1] * unit)),
                     std::max(std::fabs(yc - above[x] * unit), std::fabs(yc - below[x] * unit)));
        const float red = r[x] * unit;
        const float green = g[x] * unit;
        const float blue = b[x] * unit;
        const float chroma = std::max(std::max(red, green), blue) - std::min(std::min(red, green), blue);
        const float e = std::min(std::max((edge - 0.018f) / (0.16f - 0.018f), 0.0f), 1.0f);
        const float c = std::min(std::max((chroma - 0.025f) / (0.24f - 0.025f), 0.0f), 1.0f);
        const float t =
            std::min(std::max(e * e * (3 - 2 * e) * c * c * (3 - 2 * c) * amount, 0.0f), 1.0f) * fixedOne;
        out[0][x] = static_cast<int16_t>(std::floor(r[x] + (luma[x] - r[x]) * t * unit + 0.5f));
        out[1][x] = static_cast<int16_t>(std::floor(g[x] + (luma[x] - g[x]) * t * unit + 0.5f));
        out[2][x] = static_cast<int16_t>(std::floor(b[x] + (luma[x] - b[x]) * t * unit + 0.5f));
    }
}

}  // namespace

void addDetail(int16_t* row, const int16_t* sharp, const int16_t* blurred, int32_t amount, int width) {
    addDetailClones(row, sharp, blurred, amount, width);
}

void lumaRow(const int16_t* r, const int16_t* g, const int16_t* b, int16_t* out, int width) {
    lumaRowClones(r, g, b, out, width);
}

void defringeRow(const int16_t* const* in, const int16_t* luma, const int16_t* above, const int16_t* below,
                 float amount, int16_t* const* out, int width) {
    defringeRowClones(in, luma, above, below, amount, out, width);
}

// The same sixteen pixels at a time, operation for operation (no fused
// multiply-adds, so every pixel comes out as from defringeRow).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
namespace {

__attribute__((target("avx512f,avx512bw"))) __m512 load(const int16_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
}

__attribute__((target("avx512f,avx512bw"))) __m512 absolute(__m512 v) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF)));
}

// (v − low) / (high − low), clamped to [0, 1].
__attribute__((target("avx512f,avx512bw"))) __m512 unitRange(__m512 v, float low, float high) {
    return _mm512_min_ps(
        _mm512_max_ps(_mm512_div_ps(_mm512_sub_ps(v, _mm512_set1_ps(low)), _mm512_set1_ps(high - low)),
                      _mm512_setzero_ps()),
        _mm512_set1_ps(1.0f));
}

}  // namespace

__attribute__((target("avx512f,avx512bw"))) void defringeRowAVX512(const int16_t* const* in,
                                                                   const int16_t* luma, const int16_t* above,
                                                                   const int16_t* below, float amount,
                                                                   int16_t* const* out, int width) {
    const __m512 unit = _mm512_set1_ps(1.0f / fixedOne);
    const __m512 zero = _mm512_setzero_ps();
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 two = _mm512_set1_ps(2.0f);
    const __m512 three = _mm512_set1_ps(3.0f);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m512 lumaSamples = load(luma + x);
        const __m512 yc = _mm512_mul_ps(lumaSamples, unit);
        const __m512 edge =
            _mm512_max_ps(_mm512_max_ps(absolute(_mm512_sub_ps(yc, _mm512_mul_ps(load(luma + x - 1), unit))),
                                        absolute(_mm512_sub_ps(yc, _mm512_mul_ps(load(luma + x + 1), unit)))),
                          _mm512_max_ps(absolute(_mm512_sub_ps(yc, _mm512_mul_ps(load(above + x), unit))),
                                        absolute(_mm512_sub_ps(yc, _mm512_mul_ps(load(below + x), unit)))));
        const __m512 red = _mm512_mul_ps(load(in[0] + x), unit);
        const __m512 green = _mm512_mul_ps(load(in[1] + x), unit);
        const __m512 blue = _mm512_mul_ps(load(in[2] + x), unit);
        const __m512 chroma = _mm512_sub_ps(_mm512_max_ps(_mm512_max_ps(red, green), blue),
                                            _mm512_min_ps(_mm512_min_ps(red, green), blue));
        const __m512 e = unitRange(edge, 0.018f, 0.16f);
        const __m512 c = unitRange(chroma, 0.025f, 0.24f);
        __m512 t = _mm512_mul_ps(_mm512_mul_ps(e, e), _mm512_sub_ps(three, _mm512_mul_ps(two, e)));
        t = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(t, c), c), _mm512_sub_ps(three, _mm512_mul_ps(two, c)));
        t = _mm512_mul_ps(_mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(t, _mm512_set1_ps(amount)), zero), one),
                          _mm512_set1_ps(fixedOne));
        const __m512i lumaWhole =
            _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + x)));
        for (int channel = 0; channel < 3; ++channel) {
            const __m512i value =
                _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[channel] + x)));
            const __m512 towards =
                _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(lumaWhole, value)), t), unit);
            const __m512 moved =
                _mm512_add_ps(_mm512_add_ps(_mm512_cvtepi32_ps(value), towards), _mm512_set1_ps(0.5f));
            const __m512i whole =
                _mm512_cvtps_epi32(_mm512_roundscale_ps(moved, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[channel] + x), _mm512_cvtepi32_epi16(whole));
        }
    }
    if (x == width) return;
    const int16_t* rest[3] = {in[0] + x, in[1] + x, in[2] + x};
    int16_t* restOut[3] = {out[0] + x, out[1] + x, out[2] + x};
    defringeRow(rest, luma + x, above + x, below + x, amount, restOut, width - x);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

void applyTable(const PointTable& table, int16_t* row, int width) {
    for (int x = 0; x < width; ++x) row[x] = table[static_cast<uint16_t>(row[x])];
}

namespace {

double applyChannelStep(const VideoFilterStep& step, double value) {
    switch (step.kind) {
        case Kind::linearToSRGB:
            return srgbEncode(value);
        case Kind::sRGBToLinear:
            return srgbDecode(value);
        case Kind::contrast:
            return (value - 0.5) * step.a + 0.5;
        case Kind::gainBias:
            return value * step.a + step.b;
        default:
            return value;
    }
}

}  // namespace

ChannelSteps::ChannelSteps(const std::vector<VideoFilterStep>& steps, size_t first, size_t last)
    : steps_(steps.begin() + static_cast<std::ptrdiff_t>(first),
             steps.begin() + static_cast<std::ptrdiff_t>(last)) {
    for (const auto& step : steps_) curves_.push_back(toneCurveSegments(step.curve));
}

double ChannelSteps::operator()(double value) const {
    for (size_t k = 0; k < steps_.size(); ++k) {
        value = steps_[k].kind == Kind::toneCurve ? evaluateToneCurve(curves_[k], value)
                                                  : applyChannelStep(steps_[k], value);
    }
    return value;
}

std::string ChannelSteps::key() const {
    std::string text;
    for (const auto& step : steps_) text += step.description() + ";";
    return text;
}

}  // namespace kavro::raster_detail
