// Scaling through libyuv (bilinear); the RGB to YUV step is our own BT.709
// full-range kernel, since libyuv converts RGB only with the BT.601 matrices.
// The vector kernels compute the scalar loop's integer formula exactly, with
// 16-bit multiply-adds on (B, R) and (G, A) pairs; AVX2 is picked at run time.
#include "platform/PixelConversion.h"

#include <immintrin.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kavro::platform {

namespace {

// BT.709, full range, 16-bit fixed point: Y = 0.2126 R + 0.7152 G + 0.0722 B.
constexpr int yR = 13933, yG = 46871, yB = 4732;
constexpr int cbR = -7509, cbG = -25259, cbB = 32768;
constexpr int crR = 32768, crG = -29763, crB = -3005;
// Chroma works on sums of four samples: 2 more bits than the coefficients' 16,
// with the 128 offset and the rounding half folded in.
constexpr int chromaShift = 18;
constexpr int chromaBias = (128 << 18) + (1 << 17);

inline uint8_t clampByte(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

void lumaRowScalar(const uint8_t* source, uint8_t* luma, int width) {
    for (int x = 0; x < width; ++x) {
        const int b = source[4 * x], g = source[4 * x + 1], r = source[4 * x + 2];
        luma[x] = static_cast<uint8_t>((yR * r + yG * g + yB * b + 32768) >> 16);
    }
}

// One chroma row from two source rows (the second may repeat the first); each
// chroma sample averages a 2x2 block, the last column repeats on odd widths.
void chromaRowScalar(const uint8_t* row0, const uint8_t* row1, uint8_t* chroma, int width) {
    for (int x = 0; x < width; x += 2) {
        const int x1 = x + 1 < width ? x + 1 : x;
        const int b = row0[4 * x] + row0[4 * x1] + row1[4 * x] + row1[4 * x1];
        const int g = row0[4 * x + 1] + row0[4 * x1 + 1] + row1[4 * x + 1] + row1[4 * x1 + 1];
        const int r = row0[4 * x + 2] + row0[4 * x1 + 2] + row1[4 * x + 2] + row1[4 * x1 + 2];
        chroma[x] = clampByte((cbR * r + cbG * g + cbB * b + chromaBias) >> chromaShift);
        chroma[x + 1] = clampByte((crR * r + crG * g + crB * b + chromaBias) >> chromaShift);
    }
}

// Coefficient pairs for _mm_madd_epi16 on 32-bit lanes holding two 16-bit
// values (low, high). yG does not fit 16 bits signed: Y = G + ((X) >> 16) with
// X = yR R + (yG - 65536) G + yB B + 32768, which is the same integer.
constexpr int pair(int low, int high) {
    return static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) |
                            static_cast<uint16_t>(low));
}
constexpr int lumaBR = pair(yB, yR);
constexpr int lumaGA = pair(yG - 65536, 0);
// cbB and crR (32768) do not fit either: those terms are a shift by 15.
constexpr int cbBR = pair(0, cbR);
constexpr int cbGA = pair(cbG, 0);
constexpr int crBR = pair(crB, 0);
constexpr int crGA = pair(crG, 0);
static_assert(cbB == 1 << 15 && crR == 1 << 15);

// Four BGRX pixels to four luma values in 32-bit lanes.
inline __m128i lumaOf4(__m128i pixels) {
    const __m128i low = _mm_set1_epi32(0x00FF00FF);
    const __m128i br = _mm_and_si128(pixels, low);
    const __m128i ga = _mm_and_si128(_mm_srli_epi32(pixels, 8), low);
    __m128i x =
        _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(lumaBR)), _mm_madd_epi16(ga, _mm_set1_epi32(lumaGA)));
    x = _mm_srai_epi32(_mm_add_epi32(x, _mm_set1_epi32(32768)), 16);
    return _mm_add_epi32(x, _mm_and_si128(ga, _mm_set1_epi32(0xFFFF)));
}

void lumaRowSSE2(const uint8_t* source, uint8_t* luma, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const auto* p = reinterpret_cast<const __m128i*>(source + 4 * x);
        const __m128i a = _mm_packs_epi32(lumaOf4(_mm_loadu_si128(p)), lumaOf4(_mm_loadu_si128(p + 1)));
        const __m128i b = _mm_packs_epi32(lumaOf4(_mm_loadu_si128(p + 2)), lumaOf4(_mm_loadu_si128(p + 3)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x), _mm_packus_epi16(a, b));
    }
    lumaRowScalar(source + 4 * x, luma + x, width - x);
}

// Chroma of the four 2x2 blocks of eight pixels of two rows, as (Cb | Cr << 16) lanes.
inline __m128i chromaOf4(const uint8_t* row0, const uint8_t* row1) {
    const __m128i low = _mm_set1_epi32(0x00FF00FF);
    const auto* p0 = reinterpret_cast<const __m128i*>(row0);
    const auto* p1 = reinterpret_cast<const __m128i*>(row1);
    const __m128i a0 = _mm_loadu_si128(p0), a1 = _mm_loadu_si128(p0 + 1);
    const __m128i b0 = _mm_loadu_si128(p1), b1 = _mm_loadu_si128(p1 + 1);
    // Vertical sums as 16-bit (B, R) and (G, A) pairs, then each pixel with its right neighbour.
    __m128i br0 = _mm_add_epi16(_mm_and_si128(a0, low), _mm_and_si128(b0, low));
    __m128i br1 = _mm_add_epi16(_mm_and_si128(a1, low), _mm_and_si128(b1, low));
    __m128i ga0 =
        _mm_add_epi16(_mm_and_si128(_mm_srli_epi32(a0, 8), low), _mm_and_si128(_mm_srli_epi32(b0, 8), low));
    __m128i ga1 =
        _mm_add_epi16(_mm_and_si128(_mm_srli_epi32(a1, 8), low), _mm_and_si128(_mm_srli_epi32(b1, 8), low));
    br0 = _mm_add_epi16(br0, _mm_srli_epi64(br0, 32));
    br1 = _mm_add_epi16(br1, _mm_srli_epi64(br1, 32));
    ga0 = _mm_add_epi16(ga0, _mm_srli_epi64(ga0, 32));
    ga1 = _mm_add_epi16(ga1, _mm_srli_epi64(ga1, 32));
    const __m128i br = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(br0), _mm_castsi128_ps(br1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i ga = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(ga0), _mm_castsi128_ps(ga1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i bias = _mm_set1_epi32(chromaBias);
    __m128i cb =
        _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(cbBR)), _mm_madd_epi16(ga, _mm_set1_epi32(cbGA)));
    cb = _mm_add_epi32(cb, _mm_slli_epi32(_mm_and_si128(br, _mm_set1_epi32(0xFFFF)), 15));
    cb = _mm_srai_epi32(_mm_add_epi32(cb, bias), chromaShift);
    __m128i cr =
        _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(crBR)), _mm_madd_epi16(ga, _mm_set1_epi32(crGA)));
    cr = _mm_add_epi32(cr, _mm_slli_epi32(_mm_srli_epi32(br, 16), 15));
    cr = _mm_srai_epi32(_mm_add_epi32(cr, bias), chromaShift);
    // Both lie in [0, 256]: the byte packing saturates 256 to 255 as the scalar clamp does.
    return _mm_or_si128(cb, _mm_slli_epi32(cr, 16));
}

void chromaRowSSE2(const uint8_t* row0, const uint8_t* row1, uint8_t* chroma, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i a = chromaOf4(row0 + 4 * x, row1 + 4 * x);
        const __m128i b = chromaOf4(row0 + 4 * x + 32, row1 + 4 * x + 32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), _mm_packus_epi16(a, b));
    }
    chromaRowScalar(row0 + 4 * x, row1 + 4 * x, chroma + x, width - x);
}

#define KAVRO_AVX2 __attribute__((target("avx2")))

KAVRO_AVX2 inline __m256i lumaOf8(__m256i pixels) {
    const __m256i low = _mm256_set1_epi32(0x00FF00FF);
    const __m256i br = _mm256_and_si256(pixels, low);
    const __m256i ga = _mm256_and_si256(_mm256_srli_epi32(pixels, 8), low);
    __m256i x = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(lumaBR)),
                                 _mm256_madd_epi16(ga, _mm256_set1_epi32(lumaGA)));
    x = _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(32768)), 16);
    return _mm256_add_epi32(x, _mm256_and_si256(ga, _mm256_set1_epi32(0xFFFF)));
}

// The 128-bit halves pack on their own; this puts the 4-byte groups back in order.
KAVRO_AVX2 inline __m256i inOrder(__m256i packed) {
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

KAVRO_AVX2 void lumaRowAVX2(const uint8_t* source, uint8_t* luma, int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const auto* p = reinterpret_cast<const __m256i*>(source + 4 * x);
        const __m256i a =
            _mm256_packs_epi32(lumaOf8(_mm256_loadu_si256(p)), lumaOf8(_mm256_loadu_si256(p + 1)));
        const __m256i b =
            _mm256_packs_epi32(lumaOf8(_mm256_loadu_si256(p + 2)), lumaOf8(_mm256_loadu_si256(p + 3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma + x), inOrder(_mm256_packus_epi16(a, b)));
    }
    lumaRowSSE2(source + 4 * x, luma + x, width - x);
}

KAVRO_AVX2 inline __m256i chromaOf8(const uint8_t* row0, const uint8_t* row1) {
    const __m256i low = _mm256_set1_epi32(0x00FF00FF);
    const auto* p0 = reinterpret_cast<const __m256i*>(row0);
    const auto* p1 = reinterpret_cast<const __m256i*>(row1);
    const __m256i a0 = _mm256_loadu_si256(p0), a1 = _mm256_loadu_si256(p0 + 1);
    const __m256i b0 = _mm256_loadu_si256(p1), b1 = _mm256_loadu_si256(p1 + 1);
    __m256i br0 = _mm256_add_epi16(_mm256_and_si256(a0, low), _mm256_and_si256(b0, low));
    __m256i br1 = _mm256_add_epi16(_mm256_and_si256(a1, low), _mm256_and_si256(b1, low));
    __m256i ga0 = _mm256_add_epi16(_mm256_and_si256(_mm256_srli_epi32(a0, 8), low),
                                   _mm256_and_si256(_mm256_srli_epi32(b0, 8), low));
    __m256i ga1 = _mm256_add_epi16(_mm256_and_si256(_mm256_srli_epi32(a1, 8), low),
                                   _mm256_and_si256(_mm256_srli_epi32(b1, 8), low));
    br0 = _mm256_add_epi16(br0, _mm256_srli_epi64(br0, 32));
    br1 = _mm256_add_epi16(br1, _mm256_srli_epi64(br1, 32));
    ga0 = _mm256_add_epi16(ga0, _mm256_srli_epi64(ga0, 32));
    ga1 = _mm256_add_epi16(ga1, _mm256_srli_epi64(ga1, 32));
    // Blocks 0 1 4 5 | 2 3 6 7 of the sixteen pixels: the final permutation sorts them.
    const __m256i br = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(br0), _mm256_castsi256_ps(br1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i ga = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(ga0), _mm256_castsi256_ps(ga1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i bias = _mm256_set1_epi32(chromaBias);
    __m256i cb = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(cbBR)),
                                  _mm256_madd_epi16(ga, _mm256_set1_epi32(cbGA)));
    cb = _mm256_add_epi32(cb, _mm256_slli_epi32(_mm256_and_si256(br, _mm256_set1_epi32(0xFFFF)), 15));
    cb = _mm256_srai_epi32(_mm256_add_epi32(cb, bias), chromaShift);
    __m256i cr = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(crBR)),
                                  _mm256_madd_epi16(ga, _mm256_set1_epi32(crGA)));
    cr = _mm256_add_epi32(cr, _mm256_slli_epi32(_mm256_srli_epi32(br, 16), 15));
    cr = _mm256_srai_epi32(_mm256_add_epi32(cr, bias), chromaShift);
    return _mm256_or_si256(cb, _mm256_slli_epi32(cr, 16));
}

KAVRO_AVX2 void chromaRowAVX2(const uint8_t* row0, const uint8_t* row1, uint8_t* chroma, int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i a = chromaOf8(row0 + 4 * x, row1 + 4 * x);
        const __m256i b = chromaOf8(row0 + 4 * x + 64, row1 + 4 * x + 64);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(chroma + x), inOrder(_mm256_packus_epi16(a, b)));
    }
    chromaRowSSE2(row0 + 4 * x, row1 + 4 * x, chroma + x, width - x);
}

#undef KAVRO_AVX2

struct RowKernels {
    void (*luma)(const uint8_t*, uint8_t*, int);
    void (*chroma)(const uint8_t*, const uint8_t*, uint8_t*, int);
};

RowKernels kernelsOf(NV12Kernel kernel) {
    switch (kernel) {
        case NV12Kernel::avx2:
            if (isNV12KernelAvailable(kernel)) return {lumaRowAVX2, chromaRowAVX2};
            [[fallthrough]];
        case NV12Kernel::sse2:
            return {lumaRowSSE2, chromaRowSSE2};
        case NV12Kernel::scalar:
            break;
    }
    return {lumaRowScalar, chromaRowScalar};
}

int clampInt(int64_t value, int low, int high) {
    return static_cast<int>(std::clamp<int64_t>(value, low, high));
}

// Rows are ORed with opaque alpha while they are copied: one pass over the pixels.
void copyOpaqueRows(const uint8_t* source, size_t pitch, uint8_t* target, size_t targetPitch,
                    const PixelRegion& r) {
    for (int64_t y = r.y; y < r.y + r.height; ++y) {
        const auto* from = reinterpret_cast<const uint32_t*>(source + static_cast<size_t>(y) * pitch) + r.x;
        auto* to = reinterpret_cast<uint32_t*>(target + static_cast<size_t>(y) * targetPitch) + r.x;
        for (int64_t x = 0; x < r.width; ++x) to[x] = from[x] | 0xFF000000u;
    }
}

void setOpaque(uint8_t* target, size_t pitch, const PixelRegion& r) {
    copyOpaqueRows(target, pitch, target, pitch, r);
}

// The region of the scaled picture, scaled from the whole source (libyuv clips in the target).
bool scaleRegion(const uint8_t* source, size_t pitch, int width, int height, uint8_t* target,
                 size_t targetPitch, int targetWidth, int targetHeight, const PixelRegion& r) {
    return libyuv::ARGBScaleClip(source, static_cast<int>(pitch), width, height, target,
                                 static_cast<int>(targetPitch), targetWidth, targetHeight,
                                 static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                                 static_cast<int>(r.height), libyuv::kFilterBilinear) == 0;
}

bool copyOrScaleBGRA(const uint8_t* source, size_t pitch, int width, int height, uint8_t* target,
                     size_t targetPitch, int targetWidth, int targetHeight) {
    if (width == targetWidth && height == targetHeight) {
        return libyuv::ARGBCopy(source, static_cast<int>(pitch), target, static_cast<int>(targetPitch), width,
                                height) == 0;
    }
    return libyuv::ARGBScale(source, static_cast<int>(pitch), width, height, target,
                             static_cast<int>(targetPitch), targetWidth, targetHeight,
                             libyuv::kFilterBilinear) == 0;
}

}  // namespace

bool isNV12KernelAvailable(NV12Kernel kernel) {
    if (kernel != NV12Kernel::avx2) return true;  // SSE2 is part of x86-64
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

NV12Kernel fastestNV12Kernel() {
    return isNV12KernelAvailable(NV12Kernel::avx2) ? NV12Kernel::avx2 : NV12Kernel::sse2;
}

void convertBGRXToNV12(const uint8_t* image, size_t pitch, int imageWidth, int imageHeight,
                       const PixelRegion& region, uint8_t* luma, size_t lumaPitch, uint8_t* chroma,
                       size_t chromaPitch, NV12Kernel kernel) {
    const auto r = evenAlignedRegion(region, imageWidth, imageHeight);
    if (r.width < 1 || r.height < 1) return;
    const RowKernels kernels = kernelsOf(kernel);
    const auto x = static_cast<size_t>(r.x);
    const int width = static_cast<int>(r.width);
    for (int64_t y = r.y; y < r.y + r.height; y += 2) {
        const uint8_t* row0 = image + static_cast<size_t>(y) * pitch + 4 * x;
        const bool pairRow = y + 1 < imageHeight;
        const uint8_t* row1 = pairRow ? row0 + pitch : row0;
        kernels.luma(row0, luma + static_cast<size_t>(y) * lumaPitch + x, width);
        if (pairRow) kernels.luma(row1, luma + static_cast<size_t>(y + 1) * lumaPitch + x, width);
        kernels.chroma(row0, row1, chroma + static_cast<size_t>(y / 2) * chromaPitch + x, width);
    }
}

PixelRegion evenAlignedRegion(const PixelRegion& region, int width, int height) {
    if (region.width < 1 || region.height < 1) return {};
    const int x0 = clampInt(region.x, 0, width) & ~1;
    const int y0 = clampInt(region.y, 0, height) & ~1;
    int x1 = clampInt(region.x + region.width, 0, width);
    int y1 = clampInt(region.y + region.height, 0, height);
    x1 = std::min(x1 + (x1 & 1), width);
    y1 = std::min(y1 + (y1 & 1), height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRegion clippedRegion(const PixelRegion& region, int width, int height) {
    if (region.width < 1 || region.height < 1) return {};
    const int x0 = clampInt(region.x, 0, width), y0 = clampInt(region.y, 0, height);
    const int x1 = clampInt(region.x + region.width, 0, width);
    const int y1 = clampInt(region.y + region.height, 0, height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRegion scaledRegion(const PixelRegion& region, int sourceWidth, int sourceHeight, int targetWidth,
                         int targetHeight) {
    if (region.width < 1 || region.height < 1 || sourceWidth < 1 || sourceHeight < 1) return {};
    if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
        return clippedRegion(region, targetWidth, targetHeight);
    }
    // A target pixel filters the source pixels around its centre: one source
    // pixel reaches about a target pixel per step of the scale, plus the filter's taps.
    auto span = [](int64_t from, int64_t to, int source, int target) {
        const int64_t margin = (target + source - 1) / source + 2;
        const int64_t low = from * target / source - margin;
        const int64_t high = (to * target + source - 1) / source + margin;
        return std::pair{clampInt(low, 0, target), clampInt(high, 0, target)};
    };
    const auto [x0, x1] = span(region.x, region.x + region.width, sourceWidth, targetWidth);
    const auto [y0, y1] = span(region.y, region.y + region.height, sourceHeight, targetHeight);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

namespace {

PixelRegion boundingBox(const PixelRegion& a, const PixelRegion& b) {
    const int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int64_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

int64_t areaOf(const PixelRegion& r) {
    return r.width * r.height;
}

// What joining two rectangles into their bounding box adds beyond their own pixels.
int64_t mergeWaste(const PixelRegion& a, const PixelRegion& b) {
    return areaOf(boundingBox(a, b)) - areaOf(a) - areaOf(b);
}

}  // namespace

void mergeRegions(std::vector<PixelRegion>& regions, size_t maxCount) {
    std::erase_if(regions, [](const PixelRegion& r) { return r.width < 1 || r.height < 1; });
    // Small boxes wasted on a join cost less than another pass over row starts.
    constexpr int64_t cheapWaste = 64 * 64;
    constexpr size_t pairwiseLimit = 128;
    if (regions.size() > pairwiseLimit) {
        PixelRegion all = regions.front();
        for (const auto& r : regions) all = boundingBox(all, r);
        regions.assign(1, all);
        return;
    }
    for (bool merged = true; merged && regions.size() > 1;) {
        merged = false;
        size_t bestI = 0, bestJ = 0;
        int64_t bestWaste = INT64_MAX;
        for (size_t i = 0; i < regions.size(); ++i) {
            for (size_t j = i + 1; j < regions.size(); ++j) {
                const int64_t waste = mergeWaste(regions[i], regions[j]);
                if (waste < bestWaste) {
                    bestWaste = waste;
                    bestI = i;
                    bestJ = j;
                }
            }
        }
        const int64_t joined = areaOf(regions[bestI]) + areaOf(regions[bestJ]);
        const bool cheap = bestWaste <= cheapWaste || bestWaste * 4 <= joined;
        if (cheap || regions.size() > std::max<size_t>(maxCount, 1)) {
            regions[bestI] = boundingBox(regions[bestI], regions[bestJ]);
            regions.erase(regions.begin() + static_cast<long>(bestJ));
            merged = true;
        }
    }
}

int64_t regionArea(const std::vector<PixelRegion>& regions) {
    int64_t area = 0;
    for (const auto& r : regions) area += areaOf(r);
    return area;
}

struct ScreenImageConverter::State {
    std::vector<uint8_t> scaled;  // the scaled BGRX image before the NV12 step
    NV12Kernel kernel = fastestNV12Kernel();
};

ScreenImageConverter::ScreenImageConverter() : state_(std::make_unique<State>()) {}
ScreenImageConverter::~ScreenImageConverter() = default;

bool ScreenImageConverter::convert(const uint8_t* source, size_t sourcePitch, int sourceWidth,
                                   int sourceHeight, PixelBuffer& target) {
    return convertRegions(source, sourcePitch, sourceWidth, sourceHeight, target,
                          {{0, 0, target.width(), target.height()}});
}

bool ScreenImageConverter::convertRegions(const uint8_t* source, size_t sourcePitch, int sourceWidth,
                                          int sourceHeight, PixelBuffer& target,
                                          const std::vector<PixelRegion>& regions) {
    if (!source || sourceWidth < 1 || sourceHeight < 1 || target.width() < 1 || target.height() < 1)
        return false;
    if (sourcePitch < static_cast<size_t>(sourceWidth) * 4) return false;
    const int width = target.width(), height = target.height();
    const bool scaled = sourceWidth != width || sourceHeight != height;
    if (target.format() == PixelFormat::bgra) {
        for (const auto& region : regions) {
            const auto r = clippedRegion(region, width, height);
            if (r.width < 1) continue;
            if (!scaled) {
                copyOpaqueRows(source, sourcePitch, target.data(0), target.pitch(0), r);
                continue;
            }
            if (!scaleRegion(source, sourcePitch, sourceWidth, sourceHeight, target.data(0), target.pitch(0),
                             width, height, r)) {
                return false;
            }
            setOpaque(target.data(0), target.pitch(0), r);
        }
        return true;
    }
    const uint8_t* image = source;
    size_t pitch = sourcePitch;
    if (scaled) {
        pitch = static_cast<size_t>(width) * 4;
        state_->scaled.resize(pitch * static_cast<size_t>(height));
        image = state_->scaled.data();
    }
    for (const auto& region : regions) {
        const auto r = evenAlignedRegion(region, width, height);
        if (r.width < 1) continue;
        if (scaled && !scaleRegion(source, sourcePitch, sourceWidth, sourceHeight, state_->scaled.data(),
                                   pitch, width, height, r)) {
            return false;
        }
        convertBGRXToNV12(image, pitch, width, height, r, target.data(0), target.pitch(0), target.data(1),
                          target.pitch(1), state_->kernel);
    }
    target.colorRange = ColorRange::full;
    target.colorMatrix = ColorMatrix::bt709;
    return true;
}

PixelBufferRef scaledBGRACopy(const PixelBuffer& image, int width, int height) {
    if (image.format() != PixelFormat::bgra || width < 1 || height < 1 || image.width() < 1 ||
        image.height() < 1) {
        return nullptr;
    }
    auto target = PixelBuffer::make(PixelFormat::bgra, width, height);
    if (!copyOrScaleBGRA(image.data(0), image.pitch(0), image.width(), image.height(), target->data(0),
                         target->pitch(0), width, height)) {
        return nullptr;
    }
    return target;
}

}  // namespace kavro::platform
