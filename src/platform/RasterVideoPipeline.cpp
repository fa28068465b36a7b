#include "platform/RasterVideoPipeline.h"

#include <immintrin.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "platform/VideoFilterMath.h"

// gcc 12 takes the undefined inputs of its own 512-bit intrinsics for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kavro::platform {

using Kind = VideoFilterStep::Kind;

namespace {

constexpr int fixedShift = 14;
constexpr int fixedOne = 1 << fixedShift;
constexpr int fixedHalf = fixedOne / 2;
// Horizontal windows are padded to whole vector loads of this many taps.
constexpr int tapBlock = 16;

int16_t saturate16(int32_t value) {
    return static_cast<int16_t>(std::clamp(value, -32768, 32767));
}

int16_t toFixed(double value) {
    return saturate16(static_cast<int32_t>(std::lround(value * fixedOne)));
}

int clampIndex(int index, int size) {
    return std::clamp(index, 0, size - 1);
}

// Planes of 16-bit samples, row 0 at the top; rows padded so a window of
// tapBlock samples may start at any sample of a row.
struct Image16 {
    int width = 0;
    int height = 0;
    int planes = 0;
    size_t stride = 0;
    std::vector<int16_t> data;

    void reshape(int newWidth, int newHeight, int newPlanes) {
        width = newWidth;
        height = newHeight;
        planes = newPlanes;
        stride = (static_cast<size_t>(width) + 2 * tapBlock) & ~static_cast<size_t>(tapBlock - 1);
        const size_t size = stride * height * planes + tapBlock;
        if (data.size() < size) data.resize(size);
    }
    int16_t* row(int plane, int y) {
        return data.data() + (static_cast<size_t>(plane) * height + y) * stride;
    }
    const int16_t* row(int plane, int y) const {
        return data.data() + (static_cast<size_t>(plane) * height + y) * stride;
    }
};

// One axis of a separable filter in fixed point: for each output, the first
// input index and `count` weights (zero-padded; the window lies inside the input).
struct FixedTaps {
    int count = 0;
    std::vector<int32_t> first;
    std::vector<int16_t> weights;
    // The same for filtering a row 16 outputs at a time out of a window of 64
    // samples (when every block's taps fit in one): per block the window's first
    // sample, and per pair of taps each output's two sample places in the window
    // and their weights, interleaved.
    static constexpr int blockOutputs = 16;
    static constexpr int window = 64;
    int pairs = 0;
    std::vector<int32_t> windowStart;
    std::vector<int16_t> windowPlaces;
    std::vector<int16_t> windowWeights;
    // Blocks periodicBegin…periodicEnd have the places and weights of
    // periodicBegin (a resampling's interior, whose phases repeat every block):
    // those stay in registers across the run.
    int periodicBegin = 0;
    int periodicEnd = 0;
    // Outputs uniformBegin…uniformEnd share one set of weights (those of
    // uniformBegin) and start uniformOffset samples from their own index: a
    // plain convolution there (a blur's interior).
    int uniformBegin = 0;
    int uniformEnd = 0;
    int uniformOffset = 0;
};

// The widest run [begin, end) of indices around size / 2 that are like the middle one.
template <typename Same>
std::pair<int, int> runAroundMiddle(int size, Same same) {
    int begin = size / 2;
    int end = begin + 1;
    while (begin > 0 && same(begin - 1)) --begin;
    while (end < size && same(end)) ++end;
    return {begin, end};
}

// The widest run of outputs around the middle that share the middle output's weights and offset.
void findUniformRun(FixedTaps& fixed) {
    const int outSize = static_cast<int>(fixed.first.size());
    if (outSize < 64) return;
    const int middle = outSize / 2;
    const int offset = fixed.first[middle] - middle;
    const int16_t* reference = &fixed.weights[static_cast<size_t>(middle) * fixed.count];
    const auto same = [&](int i) {
        return fixed.first[i] - i == offset &&
               std::equal(reference, reference + fixed.count,
                          &fixed.weights[static_cast<size_t>(i) * fixed.count]);
    };
    const auto [begin, end] = runAroundMiddle(outSize, same);
    if (end - begin < 64) return;
    fixed.uniformBegin = begin;
    fixed.uniformEnd = end;
    fixed.uniformOffset = offset;
}

// The widest run of blocks around the middle with the middle block's places and weights.
void findPeriodicRun(FixedTaps& fixed) {
    const int blocks = static_cast<int>(fixed.windowStart.size());
    if (blocks < 4 || fixed.pairs > 8) return;
    const size_t size = static_cast<size_t>(fixed.pairs) * 32;
    const int middle = blocks / 2;
    const auto same = [&](int b) {
        return std::equal(&fixed.windowPlaces[middle * size], &fixed.windowPlaces[middle * size] + size,
                          &fixed.windowPlaces[b * size]) &&
               std::equal(&fixed.windowWeights[middle * size], &fixed.windowWeights[middle * size] + size,
                          &fixed.windowWeights[b * size]);
    };
    const auto [begin, end] = runAroundMiddle(blocks, same);
    if (end - begin < 4) return;
    fixed.periodicBegin = begin;
    fixed.periodicEnd = end;
}

void addWindows(FixedTaps& fixed) {
    const int outSize = static_cast<int>(fixed.first.size());
    int widest = 0;
    for (int i = 0; i < outSize; ++i) {
        for (int k = 0; k < fixed.count; ++k)
            if (fixed.weights[static_cast<size_t>(i) * fixed.count + k] != 0)
                widest = std::max(widest, k + 1);
    }
    const int blocks = outSize / FixedTaps::blockOutputs;
    const int pairs = (widest + 1) / 2;
    for (int b = 0; b < blocks; ++b) {
        const int start = fixed.first[b * FixedTaps::blockOutputs];
        if (fixed.first[(b + 1) * FixedTaps::blockOutputs - 1] - start + widest > FixedTaps::window) return;
    }
    fixed.pairs = pairs;
    fixed.windowStart.resize(blocks);
    fixed.windowPlaces.assign(static_cast<size_t>(blocks) * pairs * 32, 0);
    fixed.windowWeights.assign(static_cast<size_t>(blocks) * pairs * 32, 0);
    for (int b = 0; b < blocks; ++b) {
        const int start = fixed.first[b * FixedTaps::blockOutputs];
        fixed.windowStart[b] = start;
        for (int p = 0; p < pairs; ++p) {
            const size_t at = (static_cast<size_t>(b) * pairs + p) * 32;
            for (int j = 0; j < FixedTaps::blockOutputs; ++j) {
                const int i = b * FixedTaps::blockOutputs + j;
                for (int t = 0; t < 2; ++t) {
                    const int k = 2 * p + t;
                    if (k >= fixed.count) continue;
                    fixed.windowPlaces[at + 2 * j + t] = static_cast<int16_t>(fixed.first[i] - start + k);
                    fixed.windowWeights[at + 2 * j + t] =
                        fixed.weights[static_cast<size_t>(i) * fixed.count + k];
                }
            }
        }
    }
    findPeriodicRun(fixed);
}

// Folds the clamped indices of each output's taps together and quantises the
// weights so that each output's weights sum to exactly one.
FixedTaps quantiseTaps(const std::vector<FilterTaps>& taps, int inSize, bool mirror) {
    const int outSize = static_cast<int>(taps.size());
    std::vector<std::map<int, double>> folded(outSize);
    int widest = 1;
    for (int i = 0; i < outSize; ++i) {
        // Vertical taps are made bottom-up and read top-down.
        const FilterTaps& source = taps[mirror ? outSize - 1 - i : i];
        for (size_t k = 0; k < source.weights.size(); ++k) {
            int index = clampIndex(source.first + static_cast<int>(k), inSize);
            if (mirror) index = inSize - 1 - index;
            folded[i][index] += source.weights[k];
        }
        widest = std::max(widest, folded[i].rbegin()->first - folded[i].begin()->first + 1);
    }
    FixedTaps fixed;
    fixed.count = (widest + tapBlock - 1) / tapBlock * tapBlock;
    fixed.first.resize(outSize);
    fixed.weights.assign(static_cast<size_t>(outSize) * fixed.count, 0);
    for (int i = 0; i < outSize; ++i) {
        const int first = folded[i].begin()->first;
        fixed.first[i] = first;
        int16_t* weights = &fixed.weights[static_cast<size_t>(i) * fixed.count];
        int sum = 0;
        int largest = 0;
        for (const auto& [index, weight] : folded[i]) {
            const int k = index - first;
            weights[k] = toFixed(weight);
            sum += weights[k];
            if (std::abs(weights[k]) > std::abs(weights[largest])) largest = k;
        }
        weights[largest] = saturate16(weights[largest] + fixedOne - sum);
    }
    if (!mirror) {
        addWindows(fixed);
        findUniformRun(fixed);
    }
    return fixed;
}

// Bilinear sampling at continuous positions (pixel k spans [k, k + 1)), as taps.
void addLinearTaps(std::map<int, double>& taps, double position, double scale) {
    const double u = position - 0.5;
    const int x0 = static_cast<int>(std::floor(u));
    const double t = u - x0;
    taps[x0] += (1 - t) * scale;
    taps[x0 + 1] += t * scale;
}

std::vector<FilterTaps> toFilterTaps(const std::vector<std::map<int, double>>& all) {
    std::vector<FilterTaps> result(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const int first = all[i].begin()->first;
        result[i].first = first;
        result[i].weights.assign(all[i].rbegin()->first - first + 1, 0.0);
        for (const auto& [index, weight] : all[i]) result[i].weights[index - first] = weight;
    }
    return result;
}

// The taps of a resampling step along one axis (made bottom-up for the vertical axis).
std::vector<FilterTaps> resampleAxisTaps(const VideoFilterStep& step, int inSize, int outSize) {
    const double ratio = static_cast<double>(inSize) / outSize;
    switch (step.kind) {
        case Kind::lanczos:
            return resampleTaps(inSize, outSize, 3.0, lanczos3);
        case Kind::bicubic:
            return resampleTaps(inSize, outSize, 2.0, [&](double x) { return cubicBC(x, step.a, step.b); });
        case Kind::nearestNeighbor: {
            std::vector<FilterTaps> taps(outSize);
            for (int i = 0; i < outSize; ++i) {
                taps[i].first =
                    clampIndex(static_cast<int>((2LL * i + 1) * inSize / (2LL * outSize)), inSize);
                taps[i].weights = {1.0};
            }
            return taps;
        }
        case Kind::area2:
        case Kind::area4: {
            // The mean of n × n bilinear samples is the product of two means of n along each axis.
            const int n = step.kind == Kind::area2 ? 2 : 4;
            std::vector<std::map<int, double>> all(outSize);
            for (int i = 0; i < outSize; ++i) {
                for (int k = 0; k < n; ++k) {
                    const double offset = (k + 0.5) / n - 0.5;
                    addLinearTaps(all[i], (i + 0.5) * ratio + offset * ratio, 1.0 / n);
                }
            }
            return toFilterTaps(all);
        }
        default: {
            std::vector<std::map<int, double>> all(outSize);
            for (int i = 0; i < outSize; ++i) addLinearTaps(all[i], (i + 0.5) * ratio, 1.0);
            return toFilterTaps(all);
        }
    }
}

// Outputs begin…end one at a time.
void filterOutputs(const int16_t* in, int16_t* out, int begin, int end, const FixedTaps& taps) {
    for (int x = begin; x < end; ++x) {
        const int16_t* weights = &taps.weights[static_cast<size_t>(x) * taps.count];
        const int16_t* samples = in + taps.first[x];
        int32_t acc = fixedHalf;
        for (int k = 0; k < taps.count; ++k) acc += weights[k] * samples[k];
        out[x] = saturate16(acc >> fixedShift);
    }
}

void filterRowScalar(const int16_t* in, int16_t* out, int outWidth, const FixedTaps& taps) {
    filterOutputs(in, out, 0, outWidth, taps);
}

__attribute__((target("avx2"))) void filterRowAVX2(const int16_t* in, int16_t* out, int outWidth,
                                                   const FixedTaps& taps) {
    const int count = taps.count;
    const int blocks = count / tapBlock;
    int x = 0;
    for (; x + 8 <= outWidth; x += 8) {
        __m256i sums[8];
        for (int j = 0; j < 8; ++j) {
            const int16_t* weights = &taps.weights[static_cast<size_t>(x + j) * count];
            const int16_t* samples = in + taps.first[x + j];
            __m256i acc = _mm256_setzero_si256();
            for (int b = 0; b < blocks; ++b) {
                const __m256i s =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + b * tapBlock));
                const __m256i w =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + b * tapBlock));
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(s, w));
            }
            sums[j] = acc;
        }
        const __m256i t0 = _mm256_hadd_epi32(sums[0], sums[1]);
        const __m256i t1 = _mm256_hadd_epi32(sums[2], sums[3]);
        const __m256i t2 = _mm256_hadd_epi32(sums[4], sums[5]);
        const __m256i t3 = _mm256_hadd_epi32(sums[6], sums[7]);
        const __m256i u0 = _mm256_hadd_epi32(t0, t1);
        const __m256i u1 = _mm256_hadd_epi32(t2, t3);
        __m256i total = _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20),
                                         _mm256_permute2x128_si256(u0, u1, 0x31));
        total = _mm256_srai_epi32(_mm256_add_epi32(total, _mm256_set1_epi32(fixedHalf)), fixedShift);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(total, total), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(packed));
    }
    filterOutputs(in, out, x, outWidth, taps);
}

__mmask32 firstLanes(int lanes) {
    return lanes >= 32 ? ~__mmask32{0} : lanes <= 0 ? __mmask32{0} : (__mmask32{1} << lanes) - 1;
}

void filterColumnsScalar(const int16_t* const* rows, const int16_t* weights, int count, int16_t* out,
                         int width, int32_t* acc) {
    for (int x = 0; x < width; ++x) acc[x] = fixedHalf;
    for (int k = 0; k < count; ++k) {
        const int32_t w = weights[k];
        if (w == 0) continue;
        const int16_t* row = rows[k];
        for (int x = 0; x < width; ++x) acc[x] += w * row[x];
    }
    for (int x = 0; x < width; ++x) out[x] = saturate16(acc[x] >> fixedShift);
}

// Taps up to the last weighted one.
int usedTaps(const int16_t* weights, int count) {
    while (count > 0 && weights[count - 1] == 0) --count;
    return count;
}

// Weights k and k + 1 (none past the last) in one 32-bit lane, as the multiply-add pairs them.
int32_t pairedWeights(const int16_t* weights, int k, bool pair) {
    return static_cast<int32_t>(
        static_cast<uint16_t>(weights[k]) |
        (pair ? static_cast<uint32_t>(static_cast<uint16_t>(weights[k + 1])) << 16 : 0u));
}

// Two rows at a time: their samples interleaved, multiplied by the pair of
// weights and summed in one step; 16 columns in registers across all taps.
__attribute__((target("avx2"))) void filterColumnsAVX2(const int16_t* const* rows, const int16_t* weights,
                                                       int count, int16_t* out, int width, int32_t* acc) {
    const int used = usedTaps(weights, count);
    const __m256i half = _mm256_set1_epi32(fixedHalf);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i low = half;
        __m256i high = half;
        for (int k = 0; k < used; k += 2) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x));
            const bool pair = k + 1 < used;
            const __m256i b = pair ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + x))
                                   : _mm256_setzero_si256();
            const __m256i pairWeights = _mm256_set1_epi32(pairedWeights(weights, k, pair));
            low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pairWeights));
            high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pairWeights));
        }
        low = _mm256_srai_epi32(low, fixedShift);
        high = _mm256_srai_epi32(high, fixedShift);
        // Per 128-bit lane: low holds columns 0–3, high 4–7, so the pack keeps their order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packs_epi32(low, high));
    }
    if (x < width) {
        std::vector<const int16_t*> shifted(rows, rows + count);
        for (auto& row : shifted) row += x;
        filterColumnsScalar(shifted.data(), weights, count, out + x, width - x, acc);
    }
}

// The 512-bit filters twice: with separate multiply and add, and with the
// fused dot product where the processor has it (picked at run time).
#define KAVRO_WIDE_TARGET "avx512f,avx512bw"
#define KAVRO_WIDE_FUSED 0
namespace separate {
#include "platform/RasterWideRows.inc"
}  // namespace separate
#undef KAVRO_WIDE_TARGET
#undef KAVRO_WIDE_FUSED
#define KAVRO_WIDE_TARGET "avx512f,avx512bw,avx512vnni"
#define KAVRO_WIDE_FUSED 1
namespace fused {
#include "platform/RasterWideRows.inc"
}  // namespace fused
#undef KAVRO_WIDE_TARGET
#undef KAVRO_WIDE_FUSED

// One flavour's 512-bit filters.
struct WideFilters {
    void (*rowWindowed)(const int16_t*, int, int16_t*, int, const FixedTaps&);
    int (*rowUniform)(const int16_t*, int16_t*, const FixedTaps&);
    void (*columns)(const int16_t* const*, const int16_t*, int, int16_t*, int, int32_t*);
    void (*columnsTwo)(const int16_t* const*, const int16_t*, const int16_t*, int, int16_t*, int16_t*, int,
                       int32_t*);
};
constexpr WideFilters separateFilters{separate::filterRowWindowed, separate::filterRowUniform,
                                      separate::filterColumnsAVX512, separate::filterColumnsTwoAVX512};
constexpr WideFilters fusedFilters{fused::filterRowWindowed, fused::filterRowUniform,
                                   fused::filterColumnsAVX512, fused::filterColumnsTwoAVX512};
// out[x][y] = in[y][x] for a block of `rows` × `columns` samples (8 × 8 at a time).
void transposeBlock(const int16_t* in, size_t inStride, int rows, int columns, int16_t* out,
                    size_t outStride) {
    int x = 0;
    for (; x + 8 <= columns; x += 8) {
        int y = 0;
        for (; y + 8 <= rows; y += 8) {
            __m128i r[8];
            for (int i = 0; i < 8; ++i)
                r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (y + i) * inStride + x));
            const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
            const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
            const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
            const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
            const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
            const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
            const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
            const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
            const __m128i c[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                                  _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                                  _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                                  _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
            for (int i = 0; i < 8; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (x + i) * outStride + y), c[i]);
        }
        for (; y < rows; ++y) {
            for (int i = 0; i < 8; ++i) out[(x + i) * outStride + y] = in[y * inStride + x + i];
        }
    }
    for (; x < columns; ++x) {
        for (int y = 0; y < rows; ++y) out[x * outStride + y] = in[y * inStride + x];
    }
}

// out = in + amount × (detail − blurred detail), per channel or from luma.
__attribute__((target_clones("avx2", "default"))) void addDetail(int16_t* row, const int16_t* sharp,
                                                                 const int16_t* blurred, int32_t amount,
                                                                 int width) {
    for (int x = 0; x < width; ++x) {
        const int32_t detail = (amount * (sharp[x] - blurred[x]) + fixedHalf) >> fixedShift;
        row[x] = static_cast<int16_t>(std::clamp(row[x] + detail, -32768, 32767));
    }
}

constexpr int32_t lumaR = 3483;
constexpr int32_t lumaG = 11718;
constexpr int32_t lumaB = 1183;
static_assert(lumaR + lumaG + lumaB == fixedOne);

__attribute__((target_clones("avx2", "default"))) void lumaRow(const int16_t* r, const int16_t* g,
                                                               const int16_t* b, int16_t* out, int width) {
    for (int x = 0; x < width; ++x) {
        const int32_t y = (lumaR * r[x] + lumaG * g[x] + lumaB * b[x] + fixedHalf) >> fixedShift;
        out[x] = static_cast<int16_t>(std::clamp(y, -32768, 32767));
    }
}

// Clamped to [0, 1] and looked up in a table of 16385 bytes (as 32-bit
// entries), into opaque B, G, R, X pixels.
void encodeRowScalar(const int16_t* r, const int16_t* g, const int16_t* b, const int32_t* table,
                     uint32_t* out, int width) {
    for (int x = 0; x < width; ++x) {
        out[x] = 0xFF000000u | static_cast<uint32_t>(table[std::clamp<int>(r[x], 0, fixedOne)]) << 16 |
                 static_cast<uint32_t>(table[std::clamp<int>(g[x], 0, fixedOne)]) << 8 |
                 static_cast<uint32_t>(table[std::clamp<int>(b[x], 0, fixedOne)]);
    }
}

__attribute__((target("avx2"))) __m256i lookUpEight(const int32_t* table, const int16_t* channel) {
    const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(channel)));
    const __m256i clamped =
        _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(fixedOne));
    return _mm256_i32gather_epi32(table, clamped, 4);
}

__attribute__((target("avx2"))) void encodeRowAVX2(const int16_t* r, const int16_t* g, const int16_t* b,
                                                   const int32_t* table, uint32_t* out, int width) {
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i pixel = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(lookUpEight(table, r + x), 16),
                            _mm256_slli_epi32(lookUpEight(table, g + x), 8)),
            _mm256_or_si256(lookUpEight(table, b + x), _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), pixel);
    }
    encodeRowScalar(r + x, g + x, b + x, table, out + x, width - x);
}

// A sharpening step's detail added while encoding: per channel c,
// channel + amount × (sharp[c] − blurred[c]) as addDetail makes it, then encoded.
struct EncodeDetail {
    const int16_t* sharp[3];
    const int16_t* blurred[3];
    int32_t amount;
};

void encodeDetailRowScalar(const int16_t* const* channels, const EncodeDetail& d, const int32_t* table,
                           uint32_t* out, int width) {
    for (int x = 0; x < width; ++x) {
        uint32_t pixel = 0xFF000000u;
        for (int c = 0; c < 3; ++c) {
            const int32_t detail = (d.amount * (d.sharp[c][x] - d.blurred[c][x]) + fixedHalf) >> fixedShift;
            pixel |= static_cast<uint32_t>(table[std::clamp<int>(channels[c][x] + detail, 0, fixedOne)])
                     << (16 - 8 * c);
        }
        out[x] = pixel;
    }
}

__attribute__((target("avx2"))) __m256i widenEight(const int16_t* p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) void encodeDetailRowAVX2(const int16_t* const* channels,
                                                         const EncodeDetail& d, const int32_t* table,
                                                         uint32_t* out, int width) {
    const __m256i amount = _mm256_set1_epi32(d.amount);
    const __m256i half = _mm256_set1_epi32(fixedHalf);
    const __m256i one = _mm256_set1_epi32(fixedOne);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i pixel = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
        for (int c = 0; c < 3; ++c) {
            const __m256i detail = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_mullo_epi32(amount, _mm256_sub_epi32(widenEight(d.sharp[c] + x),
                                                                             widenEight(d.blurred[c] + x))),
                                 half),
                fixedShift);
            const __m256i value =
                _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(widenEight(channels[c] + x), detail),
                                                  _mm256_setzero_si256()),
                                 one);
            pixel = _mm256_or_si256(pixel,
                                    _mm256_slli_epi32(_mm256_i32gather_epi32(table, value, 4), 16 - 8 * c));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), pixel);
    }
    if (x == width) return;
    const int16_t* rest[3] = {channels[0] + x, channels[1] + x, channels[2] + x};
    EncodeDetail shifted = d;
    for (int c = 0; c < 3; ++c) {
        shifted.sharp[c] += x;
        shifted.blurred[c] += x;
    }
    encodeDetailRowScalar(rest, shifted, table, out + x, width - x);
}

// An encode table (monotone, 0…16384 → byte) as a binary search: at level s
// the search has fixed the byte's top s bits (q) and compares the value with
// the least input whose byte reaches q's next candidate. Lets 32 values be
// encoded with permutes from registers instead of gathers. Each level's
// thresholds are placed by q's bits reversed, which the search can add up
// as it goes and use as the permute's index straight away.
struct EncodeSearch {
    bool usable = false;
    alignas(64) int16_t levels[8][128] = {};

    explicit EncodeSearch(const std::vector<int32_t>& table) {
        int16_t least[256];
        least[0] = 0;
        for (int j = 1; j < 256; ++j) least[j] = 32767;
        for (int v = fixedOne; v >= 0; --v) {
            if (v < fixedOne && table[v] > table[v + 1]) return;
            for (int j = 1; j <= table[v] && j < 256; ++j) least[j] = static_cast<int16_t>(v);
        }
        for (int level = 0; level < 8; ++level) {
            const int bit = 7 - level;
            for (int q = 0; q < (1 << level); ++q) {
                int reversed = 0;
                for (int j = 0; j < level; ++j) reversed |= (q >> j & 1) << (level - 1 - j);
                levels[level][reversed] = least[(q << (bit + 1)) | (1 << bit)];
            }
        }
        usable = true;
    }
};

// Three channels' 32 values in [0, 16384] to their bytes (in 16-bit lanes):
// the searches side by side, as each level waits on the one before.
__attribute__((target("avx512f,avx512bw"))) void encodeThree(const EncodeSearch& search, const __m512i* value,
                                                             __m512i* byte) {
    __m512i index[3];
    for (int c = 0; c < 3; ++c) {
        byte[c] = _mm512_setzero_si512();
        index[c] = _mm512_setzero_si512();
    }
#pragma GCC unroll 8
    for (int level = 0; level < 8; ++level) {
        const int16_t* thresholds = search.levels[level];
        const __m512i low = _mm512_load_si512(thresholds);
        const __m512i lowHigh = _mm512_load_si512(thresholds + 32);
        const __m512i highLow = _mm512_load_si512(thresholds + 64);
        const __m512i high = _mm512_load_si512(thresholds + 96);
#pragma GCC unroll 3
        for (int c = 0; c < 3; ++c) {
            __m512i threshold;
            if (level == 0) {
                threshold = _mm512_set1_epi16(thresholds[0]);
            } else if (level <= 5) {
                threshold = _mm512_permutexvar_epi16(index[c], low);
            } else if (level == 6) {
                threshold = _mm512_permutex2var_epi16(low, index[c], lowHigh);
            } else {
                threshold = _mm512_mask_blend_epi16(_mm512_test_epi16_mask(index[c], _mm512_set1_epi16(64)),
                                                    _mm512_permutex2var_epi16(low, index[c], lowHigh),
                                                    _mm512_permutex2var_epi16(highLow, index[c], high));
            }
            const __mmask32 reached = _mm512_cmple_epi16_mask(threshold, value[c]);
            byte[c] = _mm512_mask_add_epi16(byte[c], reached, byte[c],
                                            _mm512_set1_epi16(static_cast<int16_t>(1 << (7 - level))));
            index[c] = _mm512_mask_add_epi16(index[c], reached, index[c],
                                             _mm512_set1_epi16(static_cast<int16_t>(1 << level)));
        }
    }
}

__attribute__((target("avx512f,avx512bw"))) __m512i widen(const int16_t* p) {
    return _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The detail of channel c at pixels x…x+15.
__attribute__((target("avx512f,avx512bw"))) __m512i detailSixteen(const EncodeDetail& detail, int c, int x) {
    return _mm512_srai_epi32(
        _mm512_add_epi32(
            _mm512_mullo_epi32(_mm512_set1_epi32(detail.amount),
                               _mm512_sub_epi32(widen(detail.sharp[c] + x), widen(detail.blurred[c] + x))),
            _mm512_set1_epi32(fixedHalf)),
        fixedShift);
}

// 32 samples of a channel plus their detail (two halves) if any, clamped to [0, 16384].
__attribute__((target("avx512f,avx512bw"))) __m512i clampedThirtyTwo(const int16_t* channel,
                                                                     const __m512i* detail) {
    if (!detail) {
        return _mm512_min_epi16(_mm512_max_epi16(_mm512_loadu_si512(channel), _mm512_setzero_si512()),
                                _mm512_set1_epi16(fixedOne));
    }
    __m256i halves[2];
    for (int h = 0; h < 2; ++h) {
        const __m512i value = _mm512_min_epi32(
            _mm512_max_epi32(_mm512_add_epi32(widen(channel + 16 * h), detail[h]), _mm512_setzero_si512()),
            _mm512_set1_epi32(fixedOne));
        halves[h] = _mm512_cvtepi32_epi16(value);
    }
    return _mm512_inserti64x4(_mm512_castsi256_si512(halves[0]), halves[1], 1);
}

// The encoded picture is not read again here: written past the caches (the
// rows are 16-byte aligned wherever the image's start and the picture's left edge are).
__attribute__((target("avx512f,avx512bw"))) inline void storePixels(uint32_t* out, __m512i pixels) {
    const auto address = reinterpret_cast<uintptr_t>(out);
    if (address % 64 == 0) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out), pixels);
    } else if (address % 16 == 0) {
        auto* quarters = reinterpret_cast<__m128i*>(out);
        _mm_stream_si128(quarters, _mm512_castsi512_si128(pixels));
        _mm_stream_si128(quarters + 1, _mm512_extracti32x4_epi32(pixels, 1));
        _mm_stream_si128(quarters + 2, _mm512_extracti32x4_epi32(pixels, 2));
        _mm_stream_si128(quarters + 3, _mm512_extracti32x4_epi32(pixels, 3));
    } else {
        _mm512_storeu_si512(out, pixels);
    }
}

// Returns the pixels done (a multiple of 32); the caller finishes the row.
__attribute__((target("avx512f,avx512bw"))) int encodeRowAVX512(const int16_t* const* channels,
                                                                const EncodeDetail* detail,
                                                                const EncodeSearch& search, uint32_t* out,
                                                                int width) {
    // Luma sharpening gives every channel the same detail.
    const bool shared = detail && detail->sharp[0] == detail->sharp[1] &&
                        detail->sharp[0] == detail->sharp[2] && detail->blurred[0] == detail->blurred[1] &&
                        detail->blurred[0] == detail->blurred[2];
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m512i details[3][2];
        for (int c = 0; detail && c < 3; ++c) {
            for (int h = 0; h < 2; ++h)
                details[c][h] = shared && c > 0 ? details[0][h] : detailSixteen(*detail, c, x + 16 * h);
        }
        __m512i values[3];
        for (int c = 0; c < 3; ++c)
            values[c] = clampedThirtyTwo(channels[c] + x, detail ? details[c] : nullptr);
        __m512i bytes[3];
        encodeThree(search, values, bytes);
        const __m512i red = bytes[0];
        const __m512i green = bytes[1];
        const __m512i blue = bytes[2];
        // Per pixel the words blue | green << 8 and red | 0xFF00.
        const __m512i low = _mm512_or_si512(blue, _mm512_slli_epi16(green, 8));
        const __m512i high = _mm512_or_si512(red, _mm512_set1_epi16(static_cast<int16_t>(0xFF00)));
        for (int h = 0; h < 2; ++h) {
            const __m512i pixels = _mm512_or_si512(
                _mm512_cvtepu16_epi32(h == 0 ? _mm512_castsi512_si256(low)
                                             : _mm512_extracti64x4_epi64(low, 1)),
                _mm512_slli_epi32(_mm512_cvtepu16_epi32(h == 0 ? _mm512_castsi512_si256(high)
                                                               : _mm512_extracti64x4_epi64(high, 1)),
                                  16));
            storePixels(out + x + 16 * h, pixels);
        }
    }
    return x;
}

// Coloured high-contrast edges pulled towards grey: `luma` has a valid sample
// before and after the row, `above` and `below` are the neighbouring rows' luma.
__attribute__((target_clones("avx2", "default"))) void defringeRow(const int16_t* const* in,
                                                                   const int16_t* luma, const int16_t* above,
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

// The same sixteen pixels at a time, operation for operation (no fused
// multiply-adds, so every pixel comes out as from defringeRow).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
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

// A function of one channel for every 16-bit value.
using PointTable = std::vector<int16_t>;

void applyTable(const PointTable& table, int16_t* row, int width) {
    for (int x = 0; x < width; ++x) row[x] = table[static_cast<uint16_t>(row[x])];
}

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

// A run of per-channel steps as one function of a value.
class ChannelSteps {
  public:
    ChannelSteps(const std::vector<VideoFilterStep>& steps, size_t first, size_t last)
        : steps_(steps.begin() + static_cast<std::ptrdiff_t>(first),
                 steps.begin() + static_cast<std::ptrdiff_t>(last)) {
        for (const auto& step : steps_) curves_.push_back(toneCurveSegments(step.curve));
    }
    double operator()(double value) const {
        for (size_t k = 0; k < steps_.size(); ++k) {
            value = steps_[k].kind == Kind::toneCurve ? evaluateToneCurve(curves_[k], value)
                                                      : applyChannelStep(steps_[k], value);
        }
        return value;
    }
    std::string key() const {
        std::string text;
        for (const auto& step : steps_) text += step.description() + ";";
        return text;
    }

  private:
    std::vector<VideoFilterStep> steps_;
    std::vector<ToneCurveSegments> curves_;
};

// The source's samples pass through one function of their encoded value u in
// [0, 1]: decoding and the per-channel steps that follow it. It is linear
// between 64 knots (within about a fixed-point step of the curve); u is read
// as a 16-bit number: its top 6 bits pick the segment, the other 10 the point in it.
struct SourceCurve {
    static constexpr int segments = 64;
    alignas(64) int16_t base[segments];   // the value at each segment's start
    alignas(64) int16_t slope[segments];  // its rise to the next knot
    int32_t packed[segments];             // slope << 16 | base, for one 32-bit lookup
};

int sourceUnits(float encoded) {
    return std::min(static_cast<int>(std::nearbyint(std::clamp(encoded, 0.0f, 1.0f) * 65536.0f)), 65535);
}

int16_t lookUp(const SourceCurve& curve, int units) {
    const int segment = units >> 10;
    return static_cast<int16_t>(curve.base[segment] + ((curve.slope[segment] * (units & 1023) + 512) >> 10));
}

// The weights of outputs y and y + 1 over the rows either uses (from y's
// first), zero where a row is not one of its taps: `weights` gets the span × 2
// of them, y's first. Returns the span.
int pairedRowWeights(const FixedTaps& taps, int y, std::vector<int16_t>& weights) {
    const int shift = taps.first[y + 1] - taps.first[y];
    const int span = shift + taps.count;
    weights.assign(2 * static_cast<size_t>(span), 0);
    const int16_t* own = &taps.weights[static_cast<size_t>(y) * taps.count];
    std::copy(own, own + taps.count, weights.begin());
    std::copy(own + taps.count, own + 2 * taps.count, weights.begin() + span + shift);
    return span;
}

struct TapsKey {
    Kind kind;
    int inSize;
    int outSize;
    double a;
    double b;
    bool vertical;
    auto operator<=>(const TapsKey&) const = default;
};

}  // namespace

struct RasterVideoPipeline::State {
    bool vectorRows = __builtin_cpu_supports("avx2");
    // 512-bit registers for the row code too (where the processor has them).
    bool wideRows = vectorRows && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const WideFilters* wide =
        wideRows && __builtin_cpu_supports("avx512vnni") ? &fusedFilters : &separateFilters;
    Image16 images[2];
    Image16 scratch;
    Image16 blurred;
    Image16 blurredAcross;  // a blur's horizontal pass
    Image16 luma;
    Image16 lumaAcross;
    Image16 lumaBlurred;
    std::map<TapsKey, FixedTaps> taps;
    std::map<std::string, PointTable> tables;
    std::vector<uint8_t> splitChroma;
    std::vector<int32_t> encodeTable;  // linear fixed 0…16384 → sRGB byte
    std::vector<int32_t> scaleTable;   // fixed 0…16384 → byte
    std::unique_ptr<EncodeSearch> encodeSearch;
    std::unique_ptr<EncodeSearch> scaleSearch;
    SourceCurve sourceCurve;
    std::string sourceCurveKey;

    const SourceCurve& sourceCurveFor(bool linear, const ChannelSteps& folded) {
        std::string key = (linear ? "linear;" : "encoded;") + folded.key();
        if (key == sourceCurveKey) return sourceCurve;
        const auto knot = [&](int j) {
            const double value = static_cast<double>(j) / SourceCurve::segments;
            return toFixed(folded(linear ? srgbDecode(value) : value));
        };
        for (int j = 0; j < SourceCurve::segments; ++j) {
            sourceCurve.base[j] = knot(j);
            sourceCurve.slope[j] = saturate16(knot(j + 1) - knot(j));
            sourceCurve.packed[j] = static_cast<int32_t>(static_cast<uint32_t>(sourceCurve.slope[j]) << 16 |
                                                         static_cast<uint16_t>(sourceCurve.base[j]));
        }
        sourceCurveKey = std::move(key);
        return sourceCurve;
    }

    const FixedTaps& axisTaps(const VideoFilterStep& step, int inSize, int outSize, bool vertical) {
        const TapsKey key{step.kind, inSize, outSize, step.a, step.b, vertical};
        auto found = taps.find(key);
        if (found != taps.end()) return found->second;
        return taps.emplace(key, quantiseTaps(resampleAxisTaps(step, inSize, outSize), inSize, vertical))
            .first->second;
    }

    const FixedTaps& gaussian(double sigma, int size, bool vertical) {
        VideoFilterStep step = VideoFilterStep::point(Kind::unsharpMask, sigma);
        const TapsKey key{step.kind, size, size, sigma, 0, vertical};
        auto found = taps.find(key);
        if (found != taps.end()) return found->second;
        return taps.emplace(key, quantiseTaps(gaussianTaps(size, sigma), size, vertical)).first->second;
    }
};

int RasterVideoPipeline::defaultThreadCount() {
    return RowBandWorkers::usableProcessors(4);
}

RasterVideoPipeline::RasterVideoPipeline(int threadCount)
    : state_(std::make_unique<State>()), workers_(threadCount) {
    State& s = *state_;
    s.encodeTable.resize(fixedOne + 1);
    s.scaleTable.resize(fixedOne + 1);
    for (int i = 0; i <= fixedOne; ++i) {
        const double value = static_cast<double>(i) / fixedOne;
        s.encodeTable[i] = static_cast<int32_t>(std::floor(srgbEncode(value) * 255.0 + 0.5));
        s.scaleTable[i] = static_cast<int32_t>(std::floor(value * 255.0 + 0.5));
    }
    s.encodeSearch = std::make_unique<EncodeSearch>(s.encodeTable);
    s.scaleSearch = std::make_unique<EncodeSearch>(s.scaleTable);
}

RasterVideoPipeline::~RasterVideoPipeline() = default;

void RasterVideoPipeline::setVectorRowsEnabled(bool enabled) {
    setVectorWidth(enabled ? VectorWidth::widest : VectorWidth::none);
}

void RasterVideoPipeline::setVectorWidth(VectorWidth width) {
    State& s = *state_;
    s.vectorRows = width != VectorWidth::none && __builtin_cpu_supports("avx2");
    s.wideRows = s.vectorRows && (width == VectorWidth::bits512 || width == VectorWidth::widest) &&
                 __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    s.wide = s.wideRows && width == VectorWidth::widest && __builtin_cpu_supports("avx512vnni")
                 ? &fusedFilters
                 : &separateFilters;
}

void RasterVideoPipeline::drawBlack(uint8_t* target, size_t stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    libyuv::ARGBRect(target, static_cast<int>(stride), 0, 0, width, height, 0xFF000000u);
}

namespace {

// What draw() works with: where the picture goes and how its samples are read.
struct Placement {
    int sourceLeft = 0;
    int sourceTop = 0;  // buffer row of the picture's top row
    int width = 0;
    int height = 0;
};

// The chroma of one buffer row (columns left…left+width) as whole numbers, 16 ×
// the 8-bit value: chroma sits at the centre of each 2 × 2 block, so rows j − 1
// and j (even rows) or j and j + 1 (odd) are weighted 1 : 3, and columns likewise.
struct ChromaRow {
    const int32_t* cb = nullptr;
    const int32_t* cr = nullptr;
};
// The vertical mix of columns first…first+count, and both luma columns of each mixed column.
__attribute__((target_clones("avx2", "default"))) void mixChroma(const uint8_t* nearLine,
                                                                 const uint8_t* farLine, int first, int count,
                                                                 int32_t* cbMixed, int32_t* crMixed) {
    for (int i = 0; i < count; ++i) {
        cbMixed[i] = 3 * nearLine[2 * (first + i)] + farLine[2 * (first + i)];
        crMixed[i] = 3 * nearLine[2 * (first + i) + 1] + farLine[2 * (first + i) + 1];
    }
}

__attribute__((target_clones("avx2", "default"))) void spreadChroma(const int32_t* mixed, int columns,
                                                                    int32_t* out) {
    for (int i = 0; i < columns; ++i) {
        out[2 * i] = 3 * mixed[i + 1] + mixed[i];
        out[2 * i + 1] = 3 * mixed[i + 1] + mixed[i + 2];
    }
}

ChromaRow chromaRow(const PixelBuffer& buffer, int rowIndex, int left, int width,
                    std::vector<int32_t>& scratch) {
    const auto& chroma = buffer.plane(1);
    const int j = rowIndex / 2;
    const int nearRow = clampIndex(j, chroma.height);
    const int farRow = clampIndex(rowIndex % 2 == 0 ? j - 1 : j + 1, chroma.height);
    const uint8_t* nearLine = chroma.data + nearRow * chroma.pitch;
    const uint8_t* farLine = chroma.data + farRow * chroma.pitch;
    // Chroma columns first − 1 … last + 1 mixed vertically (clamped at the edges), then spread.
    const int firstColumn = left / 2;
    const int columns = (left + width + 1) / 2 - firstColumn;
    scratch.resize(static_cast<size_t>(columns + 2) * 2 + static_cast<size_t>(columns) * 4 + 16);
    int32_t* cbMixed = scratch.data();
    int32_t* crMixed = cbMixed + columns + 2;
    int32_t* cb = crMixed + columns + 2;
    int32_t* cr = cb + 2 * columns;
    const int inside =
        std::max(std::min(firstColumn + columns + 1, chroma.width) - std::max(firstColumn - 1, 0), 0);
    const int skipped = std::max(firstColumn - 1, 0) - (firstColumn - 1);
    mixChroma(nearLine, farLine, std::max(firstColumn - 1, 0), inside, cbMixed + skipped, crMixed + skipped);
    // The columns past either edge, clamped.
    const auto mixClamped = [&](int i) {
        const int c = clampIndex(firstColumn - 1 + i, chroma.width);
        cbMixed[i] = 3 * nearLine[2 * c] + farLine[2 * c];
        crMixed[i] = 3 * nearLine[2 * c + 1] + farLine[2 * c + 1];
    };
    for (int i = 0; i < std::min(skipped, columns + 2); ++i) mixClamped(i);
    for (int i = skipped + inside; i < columns + 2; ++i) mixClamped(i);
    spreadChroma(cbMixed, columns, cb);
    spreadChroma(crMixed, columns, cr);
    return {cb + (left & 1), cr + (left & 1)};
}

// The conversion's numbers for samples: y = luma × yScale − yBias, and c = chroma16 × chromaScale −
// chromaBias.
struct SampleConversion {
    float yScale, yBias, chromaScale, chromaBias, rCr, gCb, gCr, bCb;
};
SampleConversion sampleConversion(const YCbCrConversion& c) {
    const float chromaScale = static_cast<float>(c.chromaScale / (16.0 * 255.0));
    return {static_cast<float>(c.yScale / 255.0),
            static_cast<float>(c.yOffset * c.yScale),
            chromaScale,
            128.0f * 16.0f * chromaScale,
            static_cast<float>(c.rCr),
            static_cast<float>(c.gCb),
            static_cast<float>(c.gCr),
            static_cast<float>(c.bCb)};
}

// Colour of buffer pixels (columns left…left+width, one row) as RGB in [0, 1], before clamping.
void sourceRow(const PixelBuffer& buffer, const YCbCrConversion& conversion, int row, int left, int width,
               float* r, float* g, float* b, std::vector<int32_t>& chromaScratch) {
    const int rowIndex = clampIndex(row, buffer.height());
    if (buffer.format() == PixelFormat::bgra) {
        const uint8_t* p = buffer.data(0) + rowIndex * buffer.pitch(0);
        for (int x = 0; x < width; ++x) {
            const uint8_t* q = p + clampIndex(left + x, buffer.width()) * 4;
            r[x] = q[2] / 255.0f;
            g[x] = q[1] / 255.0f;
            b[x] = q[0] / 255.0f;
        }
        return;
    }
    const ChromaRow chroma = chromaRow(buffer, rowIndex, left, width, chromaScratch);
    const uint8_t* lumaLine = buffer.data(0) + rowIndex * buffer.pitch(0) + left;
    const SampleConversion k = sampleConversion(conversion);
    for (int x = 0; x < width; ++x) {
        const float cbValue = static_cast<float>(chroma.cb[x]) * k.chromaScale - k.chromaBias;
        const float crValue = static_cast<float>(chroma.cr[x]) * k.chromaScale - k.chromaBias;
        const float y = static_cast<float>(lumaLine[x]) * k.yScale - k.yBias;
        r[x] = y + k.rCr * crValue;
        g[x] = y + k.gCb * cbValue + k.gCr * crValue;
        b[x] = y + k.bCb * cbValue;
    }
}

// The same for an NV12 row straight to the three fixed-point planes through
// the source curve: eight pixels at a time.
__attribute__((target("avx2,fma"))) void lookUpEightAVX2(int16_t* out, const SourceCurve& curve,
                                                         __m256 value) {
    const __m256 v = _mm256_min_ps(_mm256_max_ps(value, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    const __m256i units = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(v, _mm256_set1_ps(65536.0f))),
                                           _mm256_set1_epi32(65535));
    const __m256i packed = _mm256_i32gather_epi32(curve.packed, _mm256_srli_epi32(units, 10), 4);
    const __m256i base = _mm256_srai_epi32(_mm256_slli_epi32(packed, 16), 16);
    const __m256i rise = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(packed, 16),
                                            _mm256_and_si256(units, _mm256_set1_epi32(1023))),
                         _mm256_set1_epi32(512)),
        10);
    const __m256i fixed = _mm256_add_epi32(base, rise);
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(fixed, fixed), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(words));
}

// Returns the columns done (a multiple of eight); the caller finishes the row.
__attribute__((target("avx2,fma"))) int convertRowAVX2(const uint8_t* luma, ChromaRow chroma,
                                                       const SampleConversion& k, const SourceCurve& curve,
                                                       int16_t* r, int16_t* g, int16_t* b, int width) {
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 yv = _mm256_fmsub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x)))),
                                          _mm256_set1_ps(k.yScale), _mm256_set1_ps(k.yBias));
        const __m256 cbv = _mm256_fmsub_ps(
            _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma.cb + x))),
            _mm256_set1_ps(k.chromaScale), _mm256_set1_ps(k.chromaBias));
        const __m256 crv = _mm256_fmsub_ps(
            _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma.cr + x))),
            _mm256_set1_ps(k.chromaScale), _mm256_set1_ps(k.chromaBias));
        lookUpEightAVX2(r + x, curve, _mm256_fmadd_ps(_mm256_set1_ps(k.rCr), crv, yv));
        lookUpEightAVX2(
            g + x, curve,
            _mm256_fmadd_ps(_mm256_set1_ps(k.gCr), crv, _mm256_fmadd_ps(_mm256_set1_ps(k.gCb), cbv, yv)));
        lookUpEightAVX2(b + x, curve, _mm256_fmadd_ps(_mm256_set1_ps(k.bCb), cbv, yv));
    }
    return x;
}

// Sixteen encoded values as 16-bit units (same rounding as sourceUnits).
__attribute__((target("avx512f,avx512bw,avx512vl"))) __m256i unitsSixteen(__m512 value) {
    const __m512 v = _mm512_min_ps(_mm512_max_ps(value, _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
    return _mm512_cvtusepi32_epi16(_mm512_cvtps_epi32(_mm512_mul_ps(v, _mm512_set1_ps(65536.0f))));
}

// With 512-bit registers the 64 knots fit in two registers and 32 samples are looked up at once.
__attribute__((target("avx512f,avx512bw,avx512vl"))) int convertRowAVX512(
    const uint8_t* luma, ChromaRow chroma, const SampleConversion& k, const SourceCurve& curve, int16_t* r,
    int16_t* g, int16_t* b, int width) {
    const __m512i baseLow = _mm512_load_si512(curve.base);
    const __m512i baseHigh = _mm512_load_si512(curve.base + 32);
    const __m512i slopeLow = _mm512_load_si512(curve.slope);
    const __m512i slopeHigh = _mm512_load_si512(curve.slope + 32);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i units[3][2];
        for (int half = 0; half < 2; ++half) {
            const int at = x + 16 * half;
            const __m512 yv = _mm512_fmsub_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(
                                                  reinterpret_cast<const __m128i*>(luma + at)))),
                                              _mm512_set1_ps(k.yScale), _mm512_set1_ps(k.yBias));
            const __m512 cbv = _mm512_fmsub_ps(_mm512_cvtepi32_ps(_mm512_loadu_si512(chroma.cb + at)),
                                               _mm512_set1_ps(k.chromaScale), _mm512_set1_ps(k.chromaBias));
            const __m512 crv = _mm512_fmsub_ps(_mm512_cvtepi32_ps(_mm512_loadu_si512(chroma.cr + at)),
                                               _mm512_set1_ps(k.chromaScale), _mm512_set1_ps(k.chromaBias));
            units[0][half] = unitsSixteen(_mm512_fmadd_ps(_mm512_set1_ps(k.rCr), crv, yv));
            units[1][half] = unitsSixteen(
                _mm512_fmadd_ps(_mm512_set1_ps(k.gCr), crv, _mm512_fmadd_ps(_mm512_set1_ps(k.gCb), cbv, yv)));
            units[2][half] = unitsSixteen(_mm512_fmadd_ps(_mm512_set1_ps(k.bCb), cbv, yv));
        }
        int16_t* outs[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
            const __m512i u = _mm512_inserti64x4(_mm512_castsi256_si512(units[c][0]), units[c][1], 1);
            const __m512i segment = _mm512_srli_epi16(u, 10);
            const __m512i base = _mm512_permutex2var_epi16(baseLow, segment, baseHigh);
            const __m512i slope = _mm512_permutex2var_epi16(slopeLow, segment, slopeHigh);
            // (fraction × 32 × slope + 2^14) >> 15 = (fraction × slope + 512) >> 10
            const __m512i fraction = _mm512_slli_epi16(_mm512_and_si512(u, _mm512_set1_epi16(1023)), 5);
            _mm512_storeu_si512(outs[c] + x, _mm512_add_epi16(base, _mm512_mulhrs_epi16(fraction, slope)));
        }
    }
    return x;
}

// BGRA pixels to the three planes through a table of each 8-bit value's sample,
// sixteen pixels at a time; returns the pixels done.
__attribute__((target("avx512f"))) int bgraRowAVX512(const uint8_t* pixels, const int32_t* samples,
                                                     int16_t* r, int16_t* g, int16_t* b, int width) {
    const __m512i byte = _mm512_set1_epi32(0xFF);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m512i p = _mm512_loadu_si512(pixels + 4 * x);
        int16_t* outs[3] = {b, g, r};
        for (int c = 0; c < 3; ++c) {
            const __m512i value = _mm512_and_si512(_mm512_srli_epi32(p, 8 * c), byte);
            const __m512i sample = _mm512_i32gather_epi32(value, samples, 4);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(outs[c] + x), _mm512_cvtepi32_epi16(sample));
        }
    }
    return x;
}

void lookUpRow(const float* in, const SourceCurve& curve, int16_t* out, int width) {
    for (int x = 0; x < width; ++x) out[x] = lookUp(curve, sourceUnits(in[x]));
}

// Source rows in fixed point, through the source curve. Each thread keeps its own scratch.
class SourceRows {
  public:
    SourceRows(const PixelBuffer& buffer, const YCbCrConversion& conversion, int top, int left, int width,
               const SourceCurve& curve)
        : buffer_(buffer),
          conversion_(conversion),
          samples_(sampleConversion(conversion)),
          top_(top),
          left_(left),
          width_(width),
          curve_(curve),
          bgra_(buffer.format() == PixelFormat::bgra),
          bgraVector_(bgra_ && __builtin_cpu_supports("avx512f")),
          convertVector_(buffer.format() != PixelFormat::nv12 ? nullptr
                         : __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")
                             ? convertRowAVX512
                         : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? convertRowAVX2
                                                                                           : nullptr) {
        // An 8-bit channel has 256 values: each one's sample, as the float path makes it.
        if (bgra_) {
            for (int v = 0; v < 256; ++v) bgraSamples_[v] = lookUp(curve, sourceUnits(v / 255.0f));
        }
    }

    // Asks for picture row y's luma and chroma lines ahead of their conversion.
    void prefetch(int y) const {
        if (buffer_.format() != PixelFormat::nv12) return;
        const int rowIndex = clampIndex(top_ + y, buffer_.height());
        const auto& chroma = buffer_.plane(1);
        const int chromaRow = clampIndex(rowIndex % 2 == 0 ? rowIndex / 2 : rowIndex / 2 + 1, chroma.height);
        const char* lines[2] = {
            reinterpret_cast<const char*>(buffer_.data(0) + rowIndex * buffer_.pitch(0) + left_),
            reinterpret_cast<const char*>(chroma.data + chromaRow * chroma.pitch + (left_ & ~1))};
        for (const char* line : lines) {
            for (int offset = 0; offset < width_ + 64; offset += 64) _mm_prefetch(line + offset, _MM_HINT_T0);
        }
    }

    // Picture row y (0 at the top) into r, g, b.
    void convert(int y, int16_t* r, int16_t* g, int16_t* b) const {
        thread_local std::vector<float> rgb;
        thread_local std::vector<int32_t> chroma;
        int done = 0;
        const int rowIndex = clampIndex(top_ + y, buffer_.height());
        if (bgra_) {
            const uint8_t* line = buffer_.data(0) + rowIndex * buffer_.pitch(0);
            // Columns inside the buffer go sixteen at a time; the clamped ones past its edges one by one.
            int x = 0;
            if (bgraVector_ && left_ >= 0) {
                const int inside = std::max(0, std::min(width_, buffer_.width() - left_));
                x = bgraRowAVX512(line + static_cast<size_t>(left_) * 4, bgraSamples_.data(), r, g, b,
                                  inside);
            }
            for (; x < width_; ++x) {
                const uint8_t* p = line + clampIndex(left_ + x, buffer_.width()) * 4;
                r[x] = static_cast<int16_t>(bgraSamples_[p[2]]);
                g[x] = static_cast<int16_t>(bgraSamples_[p[1]]);
                b[x] = static_cast<int16_t>(bgraSamples_[p[0]]);
            }
            return;
        }
        if (convertVector_) {
            done = convertVector_(buffer_.data(0) + rowIndex * buffer_.pitch(0) + left_,
                                  chromaRow(buffer_, rowIndex, left_, width_, chroma), samples_, curve_, r, g,
                                  b, width_);
        }
        if (done == width_) return;
        const int rest = width_ - done;
        rgb.resize(static_cast<size_t>(rest) * 3);
        float* channels[3] = {rgb.data(), rgb.data() + rest, rgb.data() + 2 * rest};
        sourceRow(buffer_, conversion_, top_ + y, left_ + done, rest, channels[0], channels[1], channels[2],
                  chroma);
        lookUpRow(channels[0], curve_, r + done, rest);
        lookUpRow(channels[1], curve_, g + done, rest);
        lookUpRow(channels[2], curve_, b + done, rest);
    }

  private:
    const PixelBuffer& buffer_;
    YCbCrConversion conversion_;
    SampleConversion samples_;
    int top_, left_, width_;
    const SourceCurve& curve_;
    bool bgra_;
    bool bgraVector_;
    decltype(&convertRowAVX2) convertVector_;
    std::array<int32_t, 256> bgraSamples_{};
};

// Full range only: libyuv's video-range rows round the black and white ends differently.
const libyuv::YuvConstants* libyuvConstants(const PixelBuffer& buffer) {
    return buffer.colorMatrix == ColorMatrix::bt709 ? &libyuv::kYuvF709Constants : &libyuv::kYuvJPEGConstants;
}

}  // namespace

void RasterVideoPipeline::draw(const VideoDrawRequest& request, uint8_t* target, size_t stride) {
    const int drawableWidth = request.drawableWidth;
    const int drawableHeight = request.drawableHeight;
    if (drawableWidth <= 0 || drawableHeight <= 0) return;
    if (!request.pixelBuffer || request.visibleSourceRect.width < 1 || request.visibleSourceRect.height < 1) {
        drawBlack(target, stride, drawableWidth, drawableHeight);
        return;
    }
    State& s = *state_;
    // Trimmed only here: a draw holds on to the taps it has looked up.
    if (s.taps.size() > 64) s.taps.clear();
    const PixelBuffer& buffer = *request.pixelBuffer;
    const bool linear = request.linearWorkingSpace;
    const YCbCrConversion conversion = yCbCrConversion(buffer.colorRange, buffer.colorMatrix);

    Placement source;
    source.width = static_cast<int>(request.visibleSourceRect.width);
    source.height = static_cast<int>(request.visibleSourceRect.height);
    source.sourceLeft = static_cast<int>(request.visibleSourceRect.x);
    source.sourceTop = buffer.height() - static_cast<int>(request.visibleSourceRect.y) - source.height;

    // The picture's size after the chain.
    int pictureWidth = source.width;
    int pictureHeight = source.height;
    for (const auto& step : request.steps) {
        if (step.isResample()) {
            pictureWidth = step.width;
            pictureHeight = step.height;
        }
    }
    const int left = static_cast<int>(std::floor(request.destinationRect.x));
    const int top = drawableHeight - static_cast<int>(std::floor(request.destinationRect.y)) - pictureHeight;
    // Shown part of the picture, in picture rows and columns.
    const int shownLeft = std::max(0, -left);
    const int shownTop = std::max(0, -top);
    const int shownRight = std::min(pictureWidth, drawableWidth - left);
    const int shownBottom = std::min(pictureHeight, drawableHeight - top);

    // Black bars around the picture.
    const uint32_t black = 0xFF000000u;
    const int barTop = std::clamp(top + shownTop, 0, drawableHeight);
    const int barBottom = std::clamp(top + shownBottom, barTop, drawableHeight);
    const int barLeft = std::clamp(left + shownLeft, 0, drawableWidth);
    const int barRight = std::clamp(left + shownRight, barLeft, drawableWidth);
    const int stride32 = static_cast<int>(stride);
    if (barTop > 0) libyuv::ARGBRect(target, stride32, 0, 0, drawableWidth, barTop, black);
    if (barBottom < drawableHeight)
        libyuv::ARGBRect(target, stride32, 0, barBottom, drawableWidth, drawableHeight - barBottom, black);
    if (barBottom > barTop) {
        if (barLeft > 0) libyuv::ARGBRect(target, stride32, 0, barTop, barLeft, barBottom - barTop, black);
        if (barRight < drawableWidth)
            libyuv::ARGBRect(target, stride32, barRight, barTop, drawableWidth - barRight, barBottom - barTop,
                             black);
    }
    if (shownRight <= shownLeft || shownBottom <= shownTop) return;

    // At 1:1 the converted picture goes straight into the image; libyuv does it
    // when the whole buffer is shown (its chroma is bilinear and centre-sited too,
    // but clamped at the edges of what it converts).
    const int shownSourceLeft = source.sourceLeft + shownLeft;
    const int shownSourceTop = source.sourceTop + shownTop;
    if (request.steps.empty() && buffer.format() == PixelFormat::nv12 &&
        buffer.colorRange == ColorRange::full && shownSourceLeft == 0 && shownSourceTop == 0 &&
        shownRight - shownLeft == buffer.width() && shownBottom - shownTop == buffer.height()) {
        const int width = shownRight - shownLeft;
        const int height = shownBottom - shownTop;
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        s.splitChroma.resize(static_cast<size_t>(chromaWidth) * chromaHeight * 2);
        uint8_t* u = s.splitChroma.data();
        uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
        const auto& chromaPlane = buffer.plane(1);
        libyuv::SplitUVPlane(chromaPlane.data + (shownSourceTop / 2) * chromaPlane.pitch + shownSourceLeft,
                             static_cast<int>(chromaPlane.pitch), u, chromaWidth, v, chromaWidth, chromaWidth,
                             chromaHeight);
        libyuv::I420ToARGBMatrixFilter(
            buffer.data(0) + static_cast<size_t>(shownSourceTop) * buffer.pitch(0) + shownSourceLeft,
            static_cast<int>(buffer.pitch(0)), u, chromaWidth, v, chromaWidth,
            target + static_cast<size_t>(top + shownTop) * stride + static_cast<size_t>(left + shownLeft) * 4,
            stride32, libyuvConstants(buffer), width, height, libyuv::kFilterBilinear);
        return;
    }
    // A BGRA picture at 1:1 is its own pixels, made opaque.
    if (request.steps.empty() && buffer.format() == PixelFormat::bgra && shownSourceLeft >= 0 &&
        shownSourceTop >= 0 && source.sourceLeft + shownRight <= buffer.width() &&
        source.sourceTop + shownBottom <= buffer.height()) {
        const int width = shownRight - shownLeft;
        workers_.run(shownBottom - shownTop, [&](int begin, int end) {
            for (int y = shownTop + begin; y < shownTop + end; ++y) {
                const auto* in = reinterpret_cast<const uint32_t*>(
                    buffer.data(0) + static_cast<size_t>(source.sourceTop + y) * buffer.pitch(0) +
                    static_cast<size_t>(shownSourceLeft) * 4);
                auto* out = reinterpret_cast<uint32_t*>(target + static_cast<size_t>(top + y) * stride +
                                                        static_cast<size_t>(left + shownLeft) * 4);
                for (int x = 0; x < width; ++x) out[x] = in[x] | 0xFF000000u;
            }
        });
        return;
    }
    if (request.steps.empty()) {
        workers_.run(shownBottom - shownTop, [&](int begin, int end) {
            std::vector<float> rgb(static_cast<size_t>(shownRight - shownLeft) * 3);
            std::vector<int32_t> chroma;
            const int width = shownRight - shownLeft;
            float* r = rgb.data();
            float* g = r + width;
            float* b = g + width;
            for (int y = shownTop + begin; y < shownTop + end; ++y) {
                sourceRow(buffer, conversion, source.sourceTop + y, source.sourceLeft + shownLeft, width, r,
                          g, b, chroma);
                uint8_t* out = target + static_cast<size_t>(top + y) * stride +
                               static_cast<size_t>(left + shownLeft) * 4;
                for (int x = 0; x < width; ++x) {
                    out[4 * x + 0] =
                        static_cast<uint8_t>(std::floor(std::clamp(b[x], 0.0f, 1.0f) * 255.0f + 0.5f));
                    out[4 * x + 1] =
                        static_cast<uint8_t>(std::floor(std::clamp(g[x], 0.0f, 1.0f) * 255.0f + 0.5f));
                    out[4 * x + 2] =
                        static_cast<uint8_t>(std::floor(std::clamp(r[x], 0.0f, 1.0f) * 255.0f + 0.5f));
                    out[4 * x + 3] = 255;
                }
            }
        });
        return;
    }

    // Per-channel steps straight after the source join its table. (The source is
    // read with vector instructions whatever vectorRows says: fused and separate
    // multiply-adds may round a sample differently.)
    const auto& steps = request.steps;
    size_t firstStep = 0;
    while (firstStep < steps.size() && VideoFilterStep::isPerChannel(steps[firstStep].kind)) ++firstStep;
    const SourceRows sourceRows(buffer, conversion, source.sourceTop, source.sourceLeft, source.width,
                                s.sourceCurveFor(linear, ChannelSteps(steps, 0, firstStep)));
    Image16* current = &s.images[0];
    Image16* other = &s.images[1];

    const auto filterRow = s.vectorRows ? filterRowAVX2 : filterRowScalar;
    const auto filterColumns = !s.vectorRows ? filterColumnsScalar
                               : s.wideRows  ? s.wide->columns
                                             : filterColumnsAVX2;
    // One axis of a separable filter, every plane; `out` is shaped already.
    // With vector rows, blocks of 64 (then 16) rows are turned on their side so
    // the taps run down columns, two at a time per multiply-add, as in the vertical
    // pass; rows left over are filtered one by one.
    // Rows filtered one at a time with 512-bit registers, where the taps allow
    // it; other taps need the transposed blocks of a whole-image pass.
    const bool windowedRows = s.wideRows;
    const auto rowByRow = [&](const FixedTaps& taps) {
        return windowedRows && (taps.uniformEnd > taps.uniformBegin || taps.pairs > 0);
    };
    const auto filterOneRow = [wide = s.wide](const int16_t* in, int inWidth, int16_t* out, int outWidth,
                                              const FixedTaps& taps) {
        if (taps.uniformEnd > taps.uniformBegin) {
            filterOutputs(in, out, 0, taps.uniformBegin, taps);
            filterOutputs(in, out, wide->rowUniform(in, out, taps), outWidth, taps);
        } else {
            wide->rowWindowed(in, inWidth, out, outWidth, taps);
        }
    };
    // Output row y of a vertical pass over one plane of `in`.
    const auto columnRow = [&](const Image16& in, int plane, int y, const FixedTaps& taps, int16_t* out,
                               std::vector<const int16_t*>& rows, int32_t* acc) {
        const int first = taps.first[y];
        for (int k = 0; k < taps.count; ++k) rows[k] = in.row(plane, std::min(first + k, in.height - 1));
        filterColumns(rows.data(), &taps.weights[static_cast<size_t>(y) * taps.count], taps.count, out,
                      in.width, acc);
    };
    // Output rows y and y + 1 of the same, over the rows either uses, with 512-bit columns.
    const auto columnRowPair = [&](const Image16& in, int plane, int y, const FixedTaps& taps, int16_t* out,
                                   int16_t* nextOut, std::vector<const int16_t*>& rows,
                                   std::vector<int16_t>& weights, int32_t* acc) {
        const int span = pairedRowWeights(taps, y, weights);
        const int first = taps.first[y];
        rows.resize(span);
        for (int k = 0; k < span; ++k) rows[k] = in.row(plane, std::min(first + k, in.height - 1));
        s.wide->columnsTwo(rows.data(), weights.data(), weights.data() + span, span, out, nextOut, in.width,
                           acc);
    };
    const auto horizontalPass = [&](const Image16& in, Image16& out, const FixedTaps& taps) {
        if (rowByRow(taps)) {
            workers_.run(in.height * in.planes, [&](int begin, int end) {
                for (int r = begin; r < end; ++r)
                    filterOneRow(in.row(r / in.height, r % in.height), in.width,
                                 out.row(r / in.height, r % in.height), out.width, taps);
            });
            return;
        }
        struct Block {
            int plane, y, rows;
        };
        std::vector<Block> blocks;
        for (int plane = 0; plane < in.planes; ++plane) {
            int y = 0;
            if (s.vectorRows) {
                for (int size : {64, 16}) {
                    for (; y + size <= in.height; y += size) blocks.push_back({plane, y, size});
                }
            }
            for (; y < in.height; ++y) blocks.push_back({plane, y, 1});
        }
        workers_.run(static_cast<int>(blocks.size()), [&](int begin, int end) {
            // Kept per thread: fresh blocks this large would be new pages every frame.
            thread_local std::vector<int16_t> turned;
            thread_local std::vector<int16_t> filtered;
            std::vector<const int16_t*> rows(taps.count);
            int32_t acc[64];
            for (int i = begin; i < end; ++i) {
                const Block& block = blocks[i];
                if (block.rows == 1) {
                    filterRow(in.row(block.plane, block.y), out.row(block.plane, block.y), out.width, taps);
                    continue;
                }
                const int n = block.rows;
                turned.resize(static_cast<size_t>(in.width) * n);
                filtered.resize(static_cast<size_t>(out.width) * n);
                transposeBlock(in.row(block.plane, block.y), in.stride, n, in.width, turned.data(), n);
                for (int x = 0; x < out.width; ++x) {
                    for (int k = 0; k < taps.count; ++k)
                        rows[k] = turned.data() + std::min(taps.first[x] + k, in.width - 1) * n;
                    filterColumns(rows.data(), &taps.weights[static_cast<size_t>(x) * taps.count], taps.count,
                                  filtered.data() + x * n, n, acc);
                }
                transposeBlock(filtered.data(), n, out.width, n, out.row(block.plane, block.y), out.stride);
            }
        });
    };
    const auto verticalPass = [&](const Image16& in, Image16& out, const FixedTaps& taps) {
        workers_.run(out.height * out.planes, [&](int begin, int end) {
            thread_local std::vector<int32_t> acc;
            acc.resize(out.width);
            std::vector<const int16_t*> rows(taps.count);
            for (int r = begin; r < end; ++r)
                columnRow(in, r / out.height, r % out.height, taps, out.row(r / out.height, r % out.height),
                          rows, acc.data());
        });
    };
    // Both axes through `scratch`, the cheaper way round: the horizontal pass
    // costs the most per sample, so it runs on the fewer rows.
    const auto separable = [&](const Image16& in, Image16& out, const FixedTaps& horizontal,
                               const FixedTaps& vertical) {
        Image16& mid = s.scratch;
        if (out.height < in.height) {
            mid.reshape(in.width, out.height, in.planes);
            verticalPass(in, mid, vertical);
            horizontalPass(mid, out, horizontal);
        } else {
            mid.reshape(out.width, in.height, in.planes);
            horizontalPass(in, mid, horizontal);
            verticalPass(mid, out, vertical);
        }
    };

    size_t i = firstStep;
    bool lumaAcrossReady = false;
    if (i < steps.size() && steps[i].isResample() && steps[i].height < source.height) {
        // A reduction reads the source once: each band converts its rows into a
        // ring just ahead of the vertical filter, so the full-size picture is never stored.
        // Where rows can be filtered one at a time, each reduced row is filtered
        // across straight away, while in cache; so are the luma and its blur's
        // horizontal pass of a luma sharpening that ends the chain.
        const VideoFilterStep& step = steps[i];
        const FixedTaps& vertical = s.axisTaps(step, source.height, step.height, true);
        const FixedTaps& horizontal = s.axisTaps(step, source.width, step.width, false);
        const bool rowsAtOnce = rowByRow(horizontal);
        const FixedTaps* lumaTaps = nullptr;
        if (rowsAtOnce && i + 2 == steps.size() && steps[i + 1].kind == Kind::sharpenLuminance) {
            const FixedTaps& taps = s.gaussian(VideoFilterStep::lumaSharpenRadius, step.width, false);
            if (rowByRow(taps)) lumaTaps = &taps;
        }
        current->reshape(step.width, step.height, 3);
        if (lumaTaps) {
            s.luma.reshape(step.width, step.height, 1);
            s.lumaAcross.reshape(step.width, step.height, 1);
        }
        Image16& mid = s.scratch;
        if (!rowsAtOnce) mid.reshape(source.width, step.height, 3);
        // With 512-bit columns, output rows go two at a time over the rows either uses.
        const bool twoRows = s.wideRows;
        int ringRows = vertical.count;
        for (int y = 0; twoRows && y + 1 < step.height; ++y)
            ringRows = std::max(ringRows, vertical.first[y + 1] + vertical.count - vertical.first[y]);
        workers_.run(step.height, [&](int begin, int end) {
            thread_local Image16 ring;
            thread_local Image16 down;  // rows filtered down, before across
            thread_local std::vector<int32_t> acc;
            thread_local std::vector<int16_t> weights;  // both rows' weights over the rows either uses
            ring.reshape(source.width, ringRows, 3);
            down.reshape(source.width, 2, 3);
            acc.resize(source.width);
            std::vector<const int16_t*> rows(ringRows);
            int next = vertical.first[begin];
            for (int y = begin; y < end;) {
                const int outputs = twoRows && y + 1 < end ? 2 : 1;
                const int first = vertical.first[y];
                const int span = vertical.first[y + outputs - 1] + vertical.count - first;
                const int last = std::min(first + span, source.height);
                for (next = std::max(next, first); next < last; ++next) {
                    if (next + 1 < source.height) sourceRows.prefetch(next + 1);
                    const int slot = next % ringRows;
                    sourceRows.convert(next, ring.row(0, slot), ring.row(1, slot), ring.row(2, slot));
                }
                if (outputs == 2) pairedRowWeights(vertical, y, weights);
                for (int plane = 0; plane < 3; ++plane) {
                    for (int k = 0; k < span; ++k)
                        rows[k] = ring.row(plane, std::min(first + k, source.height - 1) % ringRows);
                    int16_t* out[2];
                    for (int j = 0; j < outputs; ++j)
                        out[j] = rowsAtOnce ? down.row(plane, j) : mid.row(plane, y + j);
                    if (outputs == 2)
                        s.wide->columnsTwo(rows.data(), weights.data(), weights.data() + span, span, out[0],
                                           out[1], source.width, acc.data());
                    else
                        filterColumns(rows.data(), &vertical.weights[static_cast<size_t>(y) * vertical.count],
                                      vertical.count, out[0], source.width, acc.data());
                    for (int j = 0; rowsAtOnce && j < outputs; ++j)
                        filterOneRow(out[j], source.width, current->row(plane, y + j), step.width,
                                     horizontal);
                }
                for (int j = 0; lumaTaps && j < outputs; ++j) {
                    lumaRow(current->row(0, y + j), current->row(1, y + j), current->row(2, y + j),
                            s.luma.row(0, y + j), step.width);
                    filterOneRow(s.luma.row(0, y + j), step.width, s.lumaAcross.row(0, y + j), step.width,
                                 *lumaTaps);
                }
                y += outputs;
            }
        });
        if (!rowsAtOnce) horizontalPass(mid, *current, horizontal);
        lumaAcrossReady = lumaTaps != nullptr;
        ++i;
    } else {
        current->reshape(source.width, source.height, 3);
        workers_.run(source.height, [&](int begin, int end) {
            for (int y = begin; y < end; ++y)
                sourceRows.convert(y, current->row(0, y), current->row(1, y), current->row(2, y));
        });
    }
    // A sharpening step that ends the chain leaves its detail for the encode.
    bool pendingDetail = false;
    bool detailFromLuma = false;
    // The detail's blur is left after its horizontal pass: the encode filters it down row by row.
    const Image16* detailSource = nullptr;
    const Image16* detailAcross = nullptr;
    const FixedTaps* detailDown = nullptr;
    int32_t detailAmount = 0;
    for (; i < steps.size(); ++i) {
        const VideoFilterStep& step = steps[i];
        if (step.isResample()) {
            other->reshape(step.width, step.height, 3);
            separable(*current, *other, s.axisTaps(step, current->width, step.width, false),
                      s.axisTaps(step, current->height, step.height, true));
            std::swap(current, other);
            continue;
        }
        if (VideoFilterStep::isPerChannel(step.kind)) {
            // Consecutive per-channel steps become one table.
            size_t last = i;
            while (last < steps.size() && VideoFilterStep::isPerChannel(steps[last].kind)) ++last;
            const ChannelSteps run(steps, i, last);
            const std::string key = run.key();
            auto found = s.tables.find(key);
            if (found == s.tables.end()) {
                if (s.tables.size() > 16) s.tables.clear();
                PointTable table(65536);
                for (int v = 0; v < 65536; ++v)
                    table[v] = toFixed(run(static_cast<int16_t>(v) / static_cast<double>(fixedOne)));
                found = s.tables.emplace(key, std::move(table)).first;
            }
            const PointTable& table = found->second;
            workers_.run(current->height * 3, [&](int begin, int end) {
                for (int r = begin; r < end; ++r)
                    applyTable(table, current->row(r / current->height, r % current->height), current->width);
            });
            i = last - 1;
            continue;
        }
        switch (step.kind) {
            case Kind::saturation: {
                const int32_t amount = toFixed(step.a);
                workers_.run(current->height, [&](int begin, int end) {
                    std::vector<int16_t> luma(current->width);
                    for (int y = begin; y < end; ++y) {
                        int16_t* r = current->row(0, y);
                        int16_t* g = current->row(1, y);
                        int16_t* b = current->row(2, y);
                        lumaRow(r, g, b, luma.data(), current->width);
                        for (int16_t* row : {r, g, b}) {
                            for (int x = 0; x < current->width; ++x) {
                                const int32_t chroma =
                                    (amount * (row[x] - luma[x]) + fixedHalf) >> fixedShift;
                                row[x] = saturate16(luma[x] + chroma);
                            }
                        }
                    }
                });
                break;
            }
            case Kind::defringe: {
                other->reshape(current->width, current->height, 3);
                s.luma.reshape(current->width, current->height, 1);
                const Image16& in = *current;
                workers_.run(in.height, [&](int begin, int end) {
                    for (int y = begin; y < end; ++y)
                        lumaRow(in.row(0, y), in.row(1, y), in.row(2, y), s.luma.row(0, y), in.width);
                });
                const float amount = static_cast<float>(step.a);
                const auto defringe = s.wideRows ? defringeRowAVX512 : defringeRow;
                workers_.run(in.height, [&](int begin, int end) {
                    std::vector<int16_t> padded(static_cast<size_t>(in.width) + 2);
                    for (int y = begin; y < end; ++y) {
                        const int16_t* luma = s.luma.row(0, y);
                        std::copy_n(luma, in.width, padded.begin() + 1);
                        padded.front() = luma[0];
                        padded.back() = luma[in.width - 1];
                        const int16_t* rows[3] = {in.row(0, y), in.row(1, y), in.row(2, y)};
                        int16_t* outs[3] = {other->row(0, y), other->row(1, y), other->row(2, y)};
                        defringe(rows, padded.data() + 1, s.luma.row(0, std::max(y - 1, 0)),
                                 s.luma.row(0, std::min(y + 1, in.height - 1)), amount, outs, in.width);
                    }
                });
                std::swap(current, other);
                break;
            }
            case Kind::unsharpMask: {
                const FixedTaps& down = s.gaussian(step.a, current->height, true);
                s.blurredAcross.reshape(current->width, current->height, 3);
                horizontalPass(*current, s.blurredAcross, s.gaussian(step.a, current->width, false));
                const int32_t amount = toFixed(step.b);
                if (i + 1 == steps.size()) {
                    // The last step: its detail is added while encoding.
                    pendingDetail = true;
                    detailSource = current;
                    detailAcross = &s.blurredAcross;
                    detailDown = &down;
                    detailAmount = amount;
                    detailFromLuma = false;
                    break;
                }
                s.blurred.reshape(current->width, current->height, 3);
                verticalPass(s.blurredAcross, s.blurred, down);
                workers_.run(current->height * 3, [&](int begin, int end) {
                    for (int r = begin; r < end; ++r) {
                        const int plane = r / current->height;
                        const int y = r % current->height;
                        int16_t* row = current->row(plane, y);
                        addDetail(row, row, s.blurred.row(plane, y), amount, current->width);
                    }
                });
                break;
            }
            case Kind::sharpenLuminance: {
                constexpr double sigma = VideoFilterStep::lumaSharpenRadius;
                const FixedTaps& down = s.gaussian(sigma, current->height, true);
                if (!lumaAcrossReady) {
                    s.luma.reshape(current->width, current->height, 1);
                    workers_.run(current->height, [&](int begin, int end) {
                        for (int y = begin; y < end; ++y)
                            lumaRow(current->row(0, y), current->row(1, y), current->row(2, y),
                                    s.luma.row(0, y), current->width);
                    });
                    s.lumaAcross.reshape(current->width, current->height, 1);
                    horizontalPass(s.luma, s.lumaAcross, s.gaussian(sigma, current->width, false));
                }
                const int32_t amount = toFixed(step.a);
                if (i + 1 == steps.size()) {
                    pendingDetail = true;
                    detailSource = &s.luma;
                    detailAcross = &s.lumaAcross;
                    detailDown = &down;
                    detailAmount = amount;
                    detailFromLuma = true;
                    break;
                }
                s.lumaBlurred.reshape(current->width, current->height, 1);
                verticalPass(s.lumaAcross, s.lumaBlurred, down);
                workers_.run(current->height, [&](int begin, int end) {
                    for (int y = begin; y < end; ++y) {
                        for (int c = 0; c < 3; ++c)
                            addDetail(current->row(c, y), s.luma.row(0, y), s.lumaBlurred.row(0, y), amount,
                                      current->width);
                    }
                });
                break;
            }
            default:
                break;
        }
    }

    // Clamp, encode and place the shown part.
    const std::vector<int32_t>& table = linear ? s.encodeTable : s.scaleTable;
    const Image16& picture = *current;
    const auto encode = s.vectorRows ? encodeRowAVX2 : encodeRowScalar;
    const auto encodeDetail = s.vectorRows ? encodeDetailRowAVX2 : encodeDetailRowScalar;
    const EncodeSearch& search = linear ? *s.encodeSearch : *s.scaleSearch;
    const bool searchRows = s.wideRows && search.usable;
    workers_.run(shownBottom - shownTop, [&](int begin, int end) {
        thread_local Image16 blurred;  // the detail's blur at this row (and the next)
        thread_local std::vector<int32_t> acc;
        thread_local std::vector<int16_t> weights;
        std::vector<const int16_t*> columnRows(pendingDetail ? detailDown->count : 0);
        if (pendingDetail) {
            blurred.reshape(detailAcross->width, 2, detailAcross->planes);
            acc.resize(detailAcross->width);
        }
        // With 512-bit columns the blur goes down two rows at a time.
        bool blurredAhead = false;  // this row's blur was made with the row before's
        for (int y = shownTop + begin; y < shownTop + end; ++y) {
            auto* out = reinterpret_cast<uint32_t*>(target + static_cast<size_t>(top + y) * stride +
                                                    static_cast<size_t>(left + shownLeft) * 4);
            EncodeDetail detail{};
            if (pendingDetail) {
                const int blurredRow = blurredAhead ? 1 : 0;
                if (blurredAhead) {
                    blurredAhead = false;
                } else if (s.wideRows && y + 1 < shownTop + end) {
                    blurredAhead = true;
                    for (int plane = 0; plane < detailAcross->planes; ++plane)
                        columnRowPair(*detailAcross, plane, y, *detailDown, blurred.row(plane, 0),
                                      blurred.row(plane, 1), columnRows, weights, acc.data());
                } else {
                    for (int plane = 0; plane < detailAcross->planes; ++plane)
                        columnRow(*detailAcross, plane, y, *detailDown, blurred.row(plane, 0), columnRows,
                                  acc.data());
                }
                detail.amount = detailAmount;
                for (int c = 0; c < 3; ++c) {
                    detail.sharp[c] = detailSource->row(detailFromLuma ? 0 : c, y) + shownLeft;
                    detail.blurred[c] = blurred.row(detailFromLuma ? 0 : c, blurredRow) + shownLeft;
                }
            }
            const int16_t* channels[3] = {picture.row(0, y) + shownLeft, picture.row(1, y) + shownLeft,
                                          picture.row(2, y) + shownLeft};
            int width = shownRight - shownLeft;
            if (searchRows) {
                const int done =
                    encodeRowAVX512(channels, pendingDetail ? &detail : nullptr, search, out, width);
                for (int c = 0; c < 3; ++c) {
                    channels[c] += done;
                    detail.sharp[c] += pendingDetail ? done : 0;
                    detail.blurred[c] += pendingDetail ? done : 0;
                }
                out += done;
                width -= done;
            }
            if (pendingDetail) {
                encodeDetail(channels, detail, table.data(), out, width);
            } else {
                encode(channels[0], channels[1], channels[2], table.data(), out, width);
            }
        }
        // Streamed stores are seen by other threads once fenced.
        if (searchRows) _mm_sfence();
    });
}

}  // namespace kavro::platform
