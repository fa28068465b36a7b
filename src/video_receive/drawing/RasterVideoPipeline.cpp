#include "video_receive/drawing/RasterVideoPipeline.h"

#include <immintrin.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "video_receive/drawing/RasterFilterKernels.h"
#include "video_receive/drawing/RasterFixedPoint.h"
#include "video_receive/drawing/RasterPixelCoding.h"
#include "video_receive/drawing/RasterPixelSteps.h"
#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro {

using platform::VideoDrawRequest;
using platform::VideoFilterStep;

using namespace raster_detail;

namespace {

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
    // Rows filtered one at a time with 512-bit registers, where the taps allow
    // it; other taps need the transposed blocks of a whole-image pass.
    const auto rowByRow = [&](const FixedTaps& taps) {
        return s.wideRows && (taps.uniformEnd > taps.uniformBegin || taps.pairs > 0);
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
    // One axis of a separable filter, every plane; `out` is shaped already. Rows
    // go one at a time where rowByRow allows; otherwise, with vector rows, blocks
    // of 64 (then 16) rows are turned on their side so the taps run down columns,
    // two at a time per multiply-add, as in the vertical pass; rows left over are
    // filtered one by one.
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

}  // namespace kavro
