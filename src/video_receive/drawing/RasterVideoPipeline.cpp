#include "video_receive/drawing/RasterVideoPipeline.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>

#include "video_receive/drawing/RasterFilterChain.h"
#include "video_receive/drawing/RasterPixelCoding.h"
#include "video_receive/drawing/RasterPixelSteps.h"
#include "video_receive/drawing/RasterPlacement.h"
#include "video_receive/drawing/RasterWorkspace.h"
#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro {

using platform::VideoDrawRequest;
using platform::VideoFilterStep;

using namespace raster_detail;

namespace {

// Full range only: libyuv's video-range rows round the black and white ends differently.
const libyuv::YuvConstants* libyuvConstants(const PixelBuffer& buffer) {
    return buffer.colorMatrix == ColorMatrix::bt709 ? &libyuv::kYuvF709Constants : &libyuv::kYuvJPEGConstants;
}

// A full-range NV12 buffer shown whole at 1:1 is converted straight into the
// target by libyuv (its chroma is bilinear and centre-sited too, but clamped
// at the edges of what it converts). False when the picture is not that.
bool drawWholeNV12(const PixelBuffer& buffer, const RasterPlacement& p, std::vector<uint8_t>& splitChroma,
                   uint8_t* target, size_t stride) {
    const int shownSourceLeft = p.sourceLeft + p.shownLeft;
    const int shownSourceTop = p.sourceTop + p.shownTop;
    if (buffer.format() != PixelFormat::nv12 || buffer.colorRange != ColorRange::full ||
        shownSourceLeft != 0 || shownSourceTop != 0 || p.shownWidth() != buffer.width() ||
        p.shownHeight() != buffer.height()) {
        return false;
    }
    const int width = p.shownWidth();
    const int height = p.shownHeight();
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    splitChroma.resize(static_cast<size_t>(chromaWidth) * chromaHeight * 2);
    uint8_t* u = splitChroma.data();
    uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
    const auto& chromaPlane = buffer.plane(1);
    libyuv::SplitUVPlane(chromaPlane.data + (shownSourceTop / 2) * chromaPlane.pitch + shownSourceLeft,
                         static_cast<int>(chromaPlane.pitch), u, chromaWidth, v, chromaWidth, chromaWidth,
                         chromaHeight);
    libyuv::I420ToARGBMatrixFilter(
        buffer.data(0) + static_cast<size_t>(shownSourceTop) * buffer.pitch(0) + shownSourceLeft,
        static_cast<int>(buffer.pitch(0)), u, chromaWidth, v, chromaWidth,
        p.targetRow(target, stride, p.shownTop), static_cast<int>(stride), libyuvConstants(buffer), width,
        height, libyuv::kFilterBilinear);
    return true;
}

// A BGRA picture at 1:1 is its own pixels, made opaque. False when the picture
// is not BGRA or reaches outside the buffer.
bool drawBGRAAsItIs(const PixelBuffer& buffer, const RasterPlacement& p, RowBandWorkers& workers,
                    uint8_t* target, size_t stride) {
    const int shownSourceLeft = p.sourceLeft + p.shownLeft;
    if (buffer.format() != PixelFormat::bgra || shownSourceLeft < 0 || p.sourceTop + p.shownTop < 0 ||
        p.sourceLeft + p.shownRight > buffer.width() || p.sourceTop + p.shownBottom > buffer.height()) {
        return false;
    }
    const int width = p.shownWidth();
    workers.run(p.shownHeight(), [&](int begin, int end) {
        for (int y = p.shownTop + begin; y < p.shownTop + end; ++y) {
            const auto* in = reinterpret_cast<const uint32_t*>(
                buffer.data(0) + static_cast<size_t>(p.sourceTop + y) * buffer.pitch(0) +
                static_cast<size_t>(shownSourceLeft) * 4);
            auto* out = reinterpret_cast<uint32_t*>(p.targetRow(target, stride, y));
            for (int x = 0; x < width; ++x) out[x] = in[x] | 0xFF000000u;
        }
    });
    return true;
}

// Any other picture at 1:1: converted sample by sample and rounded to bytes.
void drawConverted(const PixelBuffer& buffer, const RasterPlacement& p, RowBandWorkers& workers,
                   uint8_t* target, size_t stride) {
    const YCbCrConversion conversion = yCbCrConversion(buffer.colorRange, buffer.colorMatrix);
    workers.run(p.shownHeight(), [&](int begin, int end) {
        const int width = p.shownWidth();
        std::vector<float> rgb(static_cast<size_t>(width) * 3);
        std::vector<int32_t> chroma;
        float* r = rgb.data();
        float* g = r + width;
        float* b = g + width;
        for (int y = p.shownTop + begin; y < p.shownTop + end; ++y) {
            sourceRow(buffer, conversion, p.sourceTop + y, p.sourceLeft + p.shownLeft, width, r, g, b,
                      chroma);
            uint8_t* out = p.targetRow(target, stride, y);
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
}

// The chain's steps in fixed point, then the shown part encoded into the target.
void drawThroughChain(const VideoDrawRequest& request, const RasterPlacement& p, RasterWorkspace& workspace,
                      RowBandWorkers& workers, uint8_t* target, size_t stride) {
    workspace.trimTaps();
    const PixelBuffer& buffer = *request.pixelBuffer;
    const auto& steps = request.steps;
    // Per-channel steps straight after the source join its curve. (The source is
    // read with vector instructions whatever vectorRows says: fused and separate
    // multiply-adds may round a sample differently.)
    size_t first = 0;
    while (first < steps.size() && VideoFilterStep::isPerChannel(steps[first].kind)) ++first;
    const SourceRows source(
        buffer, yCbCrConversion(buffer.colorRange, buffer.colorMatrix), p.sourceTop, p.sourceLeft,
        p.sourceWidth, workspace.sourceCurveFor(request.linearWorkingSpace, ChannelSteps(steps, 0, first)));
    RasterFilterChain chain(workspace, workers, source, p.sourceWidth, p.sourceHeight);
    for (size_t i = chain.readSource(steps, first); i < steps.size();) i = chain.runStep(steps, i);
    chain.encodeShown(p, target, stride, request.linearWorkingSpace);
}

}  // namespace

int RasterVideoPipeline::defaultThreadCount() {
    return RowBandWorkers::usableProcessors(4);
}

RasterVideoPipeline::RasterVideoPipeline(int threadCount)
    : workspace_(std::make_unique<RasterWorkspace>()), workers_(threadCount) {
    setVectorWidth(VectorWidth::widest);
}

RasterVideoPipeline::~RasterVideoPipeline() = default;

void RasterVideoPipeline::setVectorRowsEnabled(bool enabled) {
    setVectorWidth(enabled ? VectorWidth::widest : VectorWidth::none);
}

void RasterVideoPipeline::setVectorWidth(VectorWidth width) {
    RowCode& code = workspace_->code;
    code.vectorRows = width != VectorWidth::none && __builtin_cpu_supports("avx2");
    code.wideRows = code.vectorRows && (width == VectorWidth::bits512 || width == VectorWidth::widest) &&
                    __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    code.wide = code.wideRows && width == VectorWidth::widest && __builtin_cpu_supports("avx512vnni")
                    ? &fusedFilters
                    : &separateFilters;
}

void RasterVideoPipeline::drawBlack(uint8_t* target, size_t stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    libyuv::ARGBRect(target, static_cast<int>(stride), 0, 0, width, height, 0xFF000000u);
}

void RasterVideoPipeline::draw(const VideoDrawRequest& request, uint8_t* target, size_t stride) {
    if (request.drawableWidth <= 0 || request.drawableHeight <= 0) return;
    if (!request.pixelBuffer || request.visibleSourceRect.width < 1 || request.visibleSourceRect.height < 1) {
        drawBlack(target, stride, request.drawableWidth, request.drawableHeight);
        return;
    }
    const RasterPlacement placement = RasterPlacement::of(request);
    drawBars(placement, target, stride);
    if (placement.showsNothing()) return;
    const PixelBuffer& buffer = *request.pixelBuffer;
    if (!request.steps.empty()) {
        drawThroughChain(request, placement, *workspace_, workers_, target, stride);
    } else if (!drawWholeNV12(buffer, placement, workspace_->splitChroma, target, stride) &&
               !drawBGRAAsItIs(buffer, placement, workers_, target, stride)) {
        drawConverted(buffer, placement, workers_, target, stride);
    }
}

}  // namespace kavro
