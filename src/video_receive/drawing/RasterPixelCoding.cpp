#include "video_receive/drawing/RasterPixelCoding.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// gcc 12 takes the undefined inputs of its own 512-bit intrinsics for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kavro::raster_detail {

namespace {

int sourceUnits(float encoded) {
    return std::min(static_cast<int>(std::nearbyint(std::clamp(encoded, 0.0f, 1.0f) * 65536.0f)), 65535);
}

int16_t lookUp(const SourceCurve& curve, int units) {
    const int segment = units >> 10;
    return static_cast<int16_t>(curve.base[segment] + ((curve.slope[segment] * (units & 1023) + 512) >> 10));
}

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

}  // namespace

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

namespace {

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

}  // namespace

SourceRows::SourceRows(const PixelBuffer& buffer, const YCbCrConversion& conversion, int top, int left,
                       int width, const SourceCurve& curve)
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

void SourceRows::prefetch(int y) const {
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

void SourceRows::convert(int y, int16_t* r, int16_t* g, int16_t* b) const {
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
            x = bgraRowAVX512(line + static_cast<size_t>(left_) * 4, bgraSamples_.data(), r, g, b, inside);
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
                              chromaRow(buffer_, rowIndex, left_, width_, chroma), samples_, curve_, r, g, b,
                              width_);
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
void encodeRowScalar(const int16_t* r, const int16_t* g, const int16_t* b, const int32_t* table,
                     uint32_t* out, int width) {
    for (int x = 0; x < width; ++x) {
        out[x] = 0xFF000000u | static_cast<uint32_t>(table[std::clamp<int>(r[x], 0, fixedOne)]) << 16 |
                 static_cast<uint32_t>(table[std::clamp<int>(g[x], 0, fixedOne)]) << 8 |
                 static_cast<uint32_t>(table[std::clamp<int>(b[x], 0, fixedOne)]);
    }
}

namespace {

__attribute__((target("avx2"))) __m256i lookUpEight(const int32_t* table, const int16_t* channel) {
    const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(channel)));
    const __m256i clamped =
        _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(fixedOne));
    return _mm256_i32gather_epi32(table, clamped, 4);
}

}  // namespace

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

namespace {

__attribute__((target("avx2"))) __m256i widenEight(const int16_t* p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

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

EncodeSearch::EncodeSearch(const std::vector<int32_t>& table) {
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

namespace {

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

}  // namespace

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

}  // namespace kavro::raster_detail
