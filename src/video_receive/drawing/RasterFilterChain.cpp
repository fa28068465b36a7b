#include "video_receive/drawing/RasterFilterChain.h"

#include <immintrin.h>

#include <algorithm>

namespace kavro::raster_detail {

using platform::VideoFilterStep;

RasterFilterChain::RasterFilterChain(RasterWorkspace& workspace, RowBandWorkers& workers,
                                     const SourceRows& source, int sourceWidth, int sourceHeight)
    : ws_(workspace),
      workers_(workers),
      passes_(workers, workspace.code),
      source_(source),
      sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      current_(&workspace.images[0]),
      other_(&workspace.images[1]) {}

size_t RasterFilterChain::readSource(const std::vector<VideoFilterStep>& steps, size_t first) {
    if (first < steps.size() && steps[first].isResample() && steps[first].height < sourceHeight_) {
        const bool lumaSharpeningEnds =
            first + 2 == steps.size() && steps[first + 1].kind == Kind::sharpenLuminance;
        reduceWhileReading(steps[first], lumaSharpeningEnds);
        return first + 1;
    }
    convertSource();
    return first;
}

size_t RasterFilterChain::runStep(const std::vector<VideoFilterStep>& steps, size_t i) {
    const VideoFilterStep& step = steps[i];
    const bool endsChain = i + 1 == steps.size();
    if (step.isResample()) {
        resample(step);
        return i + 1;
    }
    if (VideoFilterStep::isPerChannel(step.kind)) {
        size_t last = i;
        while (last < steps.size() && VideoFilterStep::isPerChannel(steps[last].kind)) ++last;
        applyChannelSteps(ChannelSteps(steps, i, last));
        return last;
    }
    switch (step.kind) {
        case Kind::saturation:
            saturate(step.a);
            break;
        case Kind::defringe:
            defringe(step.a);
            break;
        case Kind::unsharpMask:
            unsharpMask(step.a, step.b, endsChain);
            break;
        case Kind::sharpenLuminance:
            sharpenLuminance(step.a, endsChain);
            break;
        default:
            break;
    }
    return i + 1;
}

void RasterFilterChain::convertSource() {
    Image16& out = *current_;
    out.reshape(sourceWidth_, sourceHeight_, 3);
    workers_.run(sourceHeight_, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) source_.convert(y, out.row(0, y), out.row(1, y), out.row(2, y));
    });
}

void RasterFilterChain::reduceWhileReading(const VideoFilterStep& step, bool lumaSharpeningEnds) {
    const FixedTaps& vertical = ws_.axisTaps(step, sourceHeight_, step.height, true);
    const FixedTaps& horizontal = ws_.axisTaps(step, sourceWidth_, step.width, false);
    const bool rowsAtOnce = passes_.rowByRow(horizontal);
    const FixedTaps* lumaTaps = nullptr;
    if (rowsAtOnce && lumaSharpeningEnds) {
        const FixedTaps& taps = ws_.gaussian(VideoFilterStep::lumaSharpenRadius, step.width, false);
        if (passes_.rowByRow(taps)) lumaTaps = &taps;
    }
    current_->reshape(step.width, step.height, 3);
    if (lumaTaps) {
        ws_.luma.reshape(step.width, step.height, 1);
        ws_.lumaAcross.reshape(step.width, step.height, 1);
    }
    if (!rowsAtOnce) ws_.scratch.reshape(sourceWidth_, step.height, 3);
    // With 512-bit columns, output rows go two at a time over the rows either uses.
    const bool twoRows = ws_.code.wideRows;
    int ringRows = vertical.count;
    for (int y = 0; twoRows && y + 1 < step.height; ++y)
        ringRows = std::max(ringRows, vertical.first[y + 1] + vertical.count - vertical.first[y]);
    const Reduction reduction{vertical, horizontal, lumaTaps, rowsAtOnce, twoRows, ringRows, step.width};
    workers_.run(step.height, [&](int begin, int end) { reduceBand(reduction, begin, end); });
    if (!rowsAtOnce) passes_.horizontal(ws_.scratch, *current_, horizontal);
    lumaAcrossReady_ = lumaTaps != nullptr;
}

void RasterFilterChain::reduceBand(const Reduction& r, int begin, int end) const {
    thread_local Image16 ring;
    thread_local Image16 down;  // rows filtered down, before across
    thread_local std::vector<int32_t> acc;
    thread_local std::vector<int16_t> weights;  // both rows' weights over the rows either uses
    const int width = sourceWidth_;
    ring.reshape(width, r.ringRows, 3);
    down.reshape(width, 2, 3);
    acc.resize(width);
    std::vector<const int16_t*> rows(r.ringRows);
    Image16& picture = *current_;
    int next = r.vertical.first[begin];
    for (int y = begin; y < end;) {
        const int outputs = r.twoRows && y + 1 < end ? 2 : 1;
        const int first = r.vertical.first[y];
        const int span = r.vertical.first[y + outputs - 1] + r.vertical.count - first;
        const int last = std::min(first + span, sourceHeight_);
        for (next = std::max(next, first); next < last; ++next) {
            if (next + 1 < sourceHeight_) source_.prefetch(next + 1);
            const int slot = next % r.ringRows;
            source_.convert(next, ring.row(0, slot), ring.row(1, slot), ring.row(2, slot));
        }
        if (outputs == 2) pairedRowWeights(r.vertical, y, weights);
        for (int plane = 0; plane < 3; ++plane) {
            for (int k = 0; k < span; ++k)
                rows[k] = ring.row(plane, std::min(first + k, sourceHeight_ - 1) % r.ringRows);
            int16_t* out[2];
            for (int j = 0; j < outputs; ++j)
                out[j] = r.rowsAtOnce ? down.row(plane, j) : ws_.scratch.row(plane, y + j);
            if (outputs == 2)
                ws_.code.wide->columnsTwo(rows.data(), weights.data(), weights.data() + span, span, out[0],
                                          out[1], width, acc.data());
            else
                passes_.filterColumns(rows.data(),
                                      &r.vertical.weights[static_cast<size_t>(y) * r.vertical.count],
                                      r.vertical.count, out[0], width, acc.data());
            for (int j = 0; r.rowsAtOnce && j < outputs; ++j)
                passes_.filterOneRow(out[j], width, picture.row(plane, y + j), r.width, r.horizontal);
        }
        for (int j = 0; r.lumaTaps && j < outputs; ++j) {
            lumaRow(picture.row(0, y + j), picture.row(1, y + j), picture.row(2, y + j),
                    ws_.luma.row(0, y + j), r.width);
            passes_.filterOneRow(ws_.luma.row(0, y + j), r.width, ws_.lumaAcross.row(0, y + j), r.width,
                                 *r.lumaTaps);
        }
        y += outputs;
    }
}

void RasterFilterChain::resample(const VideoFilterStep& step) {
    other_->reshape(step.width, step.height, 3);
    passes_.separable(*current_, *other_, ws_.axisTaps(step, current_->width, step.width, false),
                      ws_.axisTaps(step, current_->height, step.height, true), ws_.scratch);
    std::swap(current_, other_);
}

void RasterFilterChain::applyChannelSteps(const ChannelSteps& run) {
    const PointTable& table = ws_.table(run);
    Image16& picture = *current_;
    workers_.run(picture.height * 3, [&](int begin, int end) {
        for (int r = begin; r < end; ++r)
            applyTable(table, picture.row(r / picture.height, r % picture.height), picture.width);
    });
}

void RasterFilterChain::saturate(double amount) {
    const int32_t fixedAmount = toFixed(amount);
    Image16& picture = *current_;
    workers_.run(picture.height, [&](int begin, int end) {
        std::vector<int16_t> luma(picture.width);
        for (int y = begin; y < end; ++y) {
            int16_t* r = picture.row(0, y);
            int16_t* g = picture.row(1, y);
            int16_t* b = picture.row(2, y);
            lumaRow(r, g, b, luma.data(), picture.width);
            for (int16_t* row : {r, g, b}) {
                for (int x = 0; x < picture.width; ++x) {
                    const int32_t chroma = (fixedAmount * (row[x] - luma[x]) + fixedHalf) >> fixedShift;
                    row[x] = saturate16(luma[x] + chroma);
                }
            }
        }
    });
}

void RasterFilterChain::defringe(double amount) {
    const Image16& in = *current_;
    Image16& out = *other_;
    Image16& luma = ws_.luma;
    out.reshape(in.width, in.height, 3);
    luma.reshape(in.width, in.height, 1);
    workers_.run(in.height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y)
            lumaRow(in.row(0, y), in.row(1, y), in.row(2, y), luma.row(0, y), in.width);
    });
    const float rowAmount = static_cast<float>(amount);
    const auto defringeOne = ws_.code.wideRows ? defringeRowAVX512 : defringeRow;
    workers_.run(in.height, [&](int begin, int end) {
        std::vector<int16_t> padded(static_cast<size_t>(in.width) + 2);
        for (int y = begin; y < end; ++y) {
            const int16_t* own = luma.row(0, y);
            std::copy_n(own, in.width, padded.begin() + 1);
            padded.front() = own[0];
            padded.back() = own[in.width - 1];
            const int16_t* rows[3] = {in.row(0, y), in.row(1, y), in.row(2, y)};
            int16_t* outs[3] = {out.row(0, y), out.row(1, y), out.row(2, y)};
            defringeOne(rows, padded.data() + 1, luma.row(0, std::max(y - 1, 0)),
                        luma.row(0, std::min(y + 1, in.height - 1)), rowAmount, outs, in.width);
        }
    });
    std::swap(current_, other_);
}

void RasterFilterChain::unsharpMask(double sigma, double amount, bool endsChain) {
    Image16& picture = *current_;
    const FixedTaps& down = ws_.gaussian(sigma, picture.height, true);
    ws_.blurredAcross.reshape(picture.width, picture.height, 3);
    passes_.horizontal(picture, ws_.blurredAcross, ws_.gaussian(sigma, picture.width, false));
    const int32_t fixedAmount = toFixed(amount);
    if (endsChain) {
        detail_ = {&picture, &ws_.blurredAcross, &down, fixedAmount, false};
        return;
    }
    ws_.blurred.reshape(picture.width, picture.height, 3);
    passes_.vertical(ws_.blurredAcross, ws_.blurred, down);
    workers_.run(picture.height * 3, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const int plane = r / picture.height;
            const int y = r % picture.height;
            int16_t* row = picture.row(plane, y);
            addDetail(row, row, ws_.blurred.row(plane, y), fixedAmount, picture.width);
        }
    });
}

void RasterFilterChain::sharpenLuminance(double amount, bool endsChain) {
    constexpr double sigma = VideoFilterStep::lumaSharpenRadius;
    Image16& picture = *current_;
    const FixedTaps& down = ws_.gaussian(sigma, picture.height, true);
    if (!lumaAcrossReady_) {
        ws_.luma.reshape(picture.width, picture.height, 1);
        workers_.run(picture.height, [&](int begin, int end) {
            for (int y = begin; y < end; ++y)
                lumaRow(picture.row(0, y), picture.row(1, y), picture.row(2, y), ws_.luma.row(0, y),
                        picture.width);
        });
        ws_.lumaAcross.reshape(picture.width, picture.height, 1);
        passes_.horizontal(ws_.luma, ws_.lumaAcross, ws_.gaussian(sigma, picture.width, false));
    }
    const int32_t fixedAmount = toFixed(amount);
    if (endsChain) {
        detail_ = {&ws_.luma, &ws_.lumaAcross, &down, fixedAmount, true};
        return;
    }
    ws_.lumaBlurred.reshape(picture.width, picture.height, 1);
    passes_.vertical(ws_.lumaAcross, ws_.lumaBlurred, down);
    workers_.run(picture.height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            for (int c = 0; c < 3; ++c)
                addDetail(picture.row(c, y), ws_.luma.row(0, y), ws_.lumaBlurred.row(0, y), fixedAmount,
                          picture.width);
        }
    });
}

void RasterFilterChain::encodeShown(const RasterPlacement& placement, uint8_t* target, size_t stride,
                                    bool linear) {
    const EncodeSearch& search = linear ? *ws_.encodeSearch : *ws_.scaleSearch;
    const RowEncoding encoding{(linear ? ws_.encodeTable : ws_.scaleTable).data(), search,
                               ws_.code.wideRows && search.usable,
                               ws_.code.vectorRows ? encodeRowAVX2 : encodeRowScalar,
                               ws_.code.vectorRows ? encodeDetailRowAVX2 : encodeDetailRowScalar};
    const Image16& picture = *current_;
    const bool pending = detail_.sharp != nullptr;
    const int shownTop = placement.shownTop;
    const int shownLeft = placement.shownLeft;
    workers_.run(placement.shownHeight(), [&](int begin, int end) {
        thread_local Image16 blurred;  // the detail's blur at this row (and the next)
        thread_local std::vector<int32_t> acc;
        thread_local std::vector<int16_t> weights;
        std::vector<const int16_t*> columnRows(pending ? detail_.down->count : 0);
        if (pending) {
            blurred.reshape(detail_.across->width, 2, detail_.across->planes);
            acc.resize(detail_.across->width);
        }
        bool blurredAhead = false;  // this row's blur was made with the row before's
        for (int y = shownTop + begin; y < shownTop + end; ++y) {
            EncodeDetail detail{};
            if (pending) {
                const int blurredRow = blurDetailRow(y, y + 1 < shownTop + end, blurred, blurredAhead,
                                                     columnRows, weights, acc.data());
                detail.amount = detail_.amount;
                for (int c = 0; c < 3; ++c) {
                    detail.sharp[c] = detail_.sharp->row(detail_.fromLuma ? 0 : c, y) + shownLeft;
                    detail.blurred[c] = blurred.row(detail_.fromLuma ? 0 : c, blurredRow) + shownLeft;
                }
            }
            const int16_t* const channels[3] = {picture.row(0, y) + shownLeft, picture.row(1, y) + shownLeft,
                                                picture.row(2, y) + shownLeft};
            encodeRow(encoding, channels, pending ? &detail : nullptr,
                      reinterpret_cast<uint32_t*>(placement.targetRow(target, stride, y)),
                      placement.shownWidth());
        }
        // Streamed stores are seen by other threads once fenced.
        if (encoding.searchRows) _mm_sfence();
    });
}

int RasterFilterChain::blurDetailRow(int y, bool nextInBand, Image16& blurred, bool& ahead,
                                     std::vector<const int16_t*>& columnRows, std::vector<int16_t>& weights,
                                     int32_t* acc) const {
    if (ahead) {
        ahead = false;
        return 1;
    }
    const Image16& across = *detail_.across;
    if (ws_.code.wideRows && nextInBand) {
        // With 512-bit columns the blur goes down two rows at a time.
        ahead = true;
        for (int plane = 0; plane < across.planes; ++plane)
            passes_.columnRowPair(across, plane, y, *detail_.down, blurred.row(plane, 0),
                                  blurred.row(plane, 1), columnRows, weights, acc);
    } else {
        for (int plane = 0; plane < across.planes; ++plane)
            passes_.columnRow(across, plane, y, *detail_.down, blurred.row(plane, 0), columnRows, acc);
    }
    return 0;
}

void RasterFilterChain::encodeRow(const RowEncoding& encoding, const int16_t* const (&picture)[3],
                                  const EncodeDetail* detail, uint32_t* out, int width) {
    const int16_t* channels[3] = {picture[0], picture[1], picture[2]};
    EncodeDetail rest = detail ? *detail : EncodeDetail{};
    if (encoding.searchRows) {
        const int done = encodeRowAVX512(channels, detail, encoding.search, out, width);
        for (int c = 0; c < 3; ++c) {
            channels[c] += done;
            rest.sharp[c] += detail ? done : 0;
            rest.blurred[c] += detail ? done : 0;
        }
        out += done;
        width -= done;
    }
    if (detail) {
        encoding.encodeDetail(channels, rest, encoding.table, out, width);
    } else {
        encoding.encode(channels[0], channels[1], channels[2], encoding.table, out, width);
    }
}

}  // namespace kavro::raster_detail
