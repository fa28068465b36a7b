#include "video_receive/drawing/RasterFilterKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "video_receive/drawing/VideoFilterMath.h"

// gcc 12 takes the undefined inputs of its own 512-bit intrinsics for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kavro::raster_detail {

using platform::VideoFilterStep;

namespace {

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

__mmask32 firstLanes(int lanes) {
    return lanes >= 32 ? ~__mmask32{0} : lanes <= 0 ? __mmask32{0} : (__mmask32{1} << lanes) - 1;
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

}  // namespace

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

namespace {

// The 512-bit filters twice: with separate multiply and add, and with the
// fused dot product where the processor has it (picked at run time).
#define KAVRO_WIDE_TARGET "avx512f,avx512bw"
#define KAVRO_WIDE_FUSED 0
namespace separate {
#include "video_receive/drawing/RasterWideRows.inc"
}  // namespace separate
#undef KAVRO_WIDE_TARGET
#undef KAVRO_WIDE_FUSED
#define KAVRO_WIDE_TARGET "avx512f,avx512bw,avx512vnni"
#define KAVRO_WIDE_FUSED 1
namespace fused {
#include "video_receive/drawing/RasterWideRows.inc"
}  // namespace fused
#undef KAVRO_WIDE_TARGET
#undef KAVRO_WIDE_FUSED

}  // namespace

const WideFilters separateFilters{separate::filterRowWindowed, separate::filterRowUniform,
                                  separate::filterColumnsAVX512, separate::filterColumnsTwoAVX512};
const WideFilters fusedFilters{fused::filterRowWindowed, fused::filterRowUniform, fused::filterColumnsAVX512,
                               fused::filterColumnsTwoAVX512};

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

int pairedRowWeights(const FixedTaps& taps, int y, std::vector<int16_t>& weights) {
    const int shift = taps.first[y + 1] - taps.first[y];
    const int span = shift + taps.count;
    weights.assign(2 * static_cast<size_t>(span), 0);
    const int16_t* own = &taps.weights[static_cast<size_t>(y) * taps.count];
    std::copy(own, own + taps.count, weights.begin());
    std::copy(own + taps.count, own + 2 * taps.count, weights.begin() + span + shift);
    return span;
}

}  // namespace kavro::raster_detail
