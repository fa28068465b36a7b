#include "video_receive/drawing/VideoReferenceRenderer.h"

#include <algorithm>
#include <cmath>

#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro {

using platform::VideoFilterStep;
using Kind = VideoFilterStep::Kind;

namespace {

int clampIndex(int index, int size) {
    return std::clamp(index, 0, size - 1);
}

ReferenceImage convolveRows(const ReferenceImage& in, int outWidth, const std::vector<FilterTaps>& taps) {
    ReferenceImage out = ReferenceImage::filled(outWidth, in.height, 0, 0, 0);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < outWidth; ++x) {
            double acc[3] = {0, 0, 0};
            const FilterTaps& t = taps[x];
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const float* p = in.pixel(clampIndex(t.first + static_cast<int>(k), in.width), y);
                for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * p[c];
            }
            float* o = out.pixel(x, y);
            for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(acc[c]);
        }
    }
    return out;
}

ReferenceImage convolveColumns(const ReferenceImage& in, int outHeight, const std::vector<FilterTaps>& taps) {
    ReferenceImage out = ReferenceImage::filled(in.width, outHeight, 0, 0, 0);
    for (int y = 0; y < outHeight; ++y) {
        const FilterTaps& t = taps[y];
        for (int x = 0; x < in.width; ++x) {
            double acc[3] = {0, 0, 0};
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const float* p = in.pixel(x, clampIndex(t.first + static_cast<int>(k), in.height));
                for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * p[c];
            }
            float* o = out.pixel(x, y);
            for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(acc[c]);
        }
    }
    return out;
}

ReferenceImage separableResample(const ReferenceImage& in, int width, int height, double radius,
                                 const std::function<double(double)>& kernel) {
    ReferenceImage rows = convolveRows(in, width, resampleTaps(in.width, width, radius, kernel));
    return convolveColumns(rows, height, resampleTaps(in.height, height, radius, kernel));
}

ReferenceImage gaussianBlur(const ReferenceImage& in, double sigma) {
    ReferenceImage rows = convolveRows(in, in.width, gaussianTaps(in.width, sigma));
    return convolveColumns(rows, in.height, gaussianTaps(in.height, sigma));
}

// Bilinear sample at continuous coordinates (pixel k spans [k, k + 1)), edges clamped.
void bilinear(const ReferenceImage& in, double px, double py, double out[3]) {
    const double u = px - 0.5;
    const double v = py - 0.5;
    const int x0 = static_cast<int>(std::floor(u));
    const int y0 = static_cast<int>(std::floor(v));
    const double tx = u - x0;
    const double ty = v - y0;
    const float* p00 = in.pixel(clampIndex(x0, in.width), clampIndex(y0, in.height));
    const float* p10 = in.pixel(clampIndex(x0 + 1, in.width), clampIndex(y0, in.height));
    const float* p01 = in.pixel(clampIndex(x0, in.width), clampIndex(y0 + 1, in.height));
    const float* p11 = in.pixel(clampIndex(x0 + 1, in.width), clampIndex(y0 + 1, in.height));
    for (int c = 0; c < 3; ++c) {
        const double bottom = p00[c] + (p10[c] - p00[c]) * tx;
        const double top = p01[c] + (p11[c] - p01[c]) * tx;
        out[c] = bottom + (top - bottom) * ty;
    }
}

ReferenceImage bilinearResample(const ReferenceImage& in, int width, int height) {
    ReferenceImage out = ReferenceImage::filled(width, height, 0, 0, 0);
    const double fx = static_cast<double>(in.width) / width;
    const double fy = static_cast<double>(in.height) / height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double s[3];
            bilinear(in, (x + 0.5) * fx, (y + 0.5) * fy, s);
            float* o = out.pixel(x, y);
            for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(s[c]);
        }
    }
    return out;
}

// Mean of n × n bilinear samples spread evenly over each output pixel's footprint.
ReferenceImage areaResample(const ReferenceImage& in, int width, int height, int n) {
    ReferenceImage out = ReferenceImage::filled(width, height, 0, 0, 0);
    const double fx = static_cast<double>(in.width) / width;
    const double fy = static_cast<double>(in.height) / height;
    std::vector<double> offsets;
    for (int i = 0; i < n; ++i) offsets.push_back((i + 0.5) / n - 0.5);  // ±0.25, or ±0.125 and ±0.375
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double cx = (x + 0.5) * fx;
            const double cy = (y + 0.5) * fy;
            double acc[3] = {0, 0, 0};
            for (double oy : offsets) {
                for (double ox : offsets) {
                    double s[3];
                    bilinear(in, cx + ox * fx, cy + oy * fy, s);
                    for (int c = 0; c < 3; ++c) acc[c] += s[c];
                }
            }
            float* o = out.pixel(x, y);
            for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(acc[c] / (n * n));
        }
    }
    return out;
}

ReferenceImage nearestResample(const ReferenceImage& in, int width, int height) {
    ReferenceImage out = ReferenceImage::filled(width, height, 0, 0, 0);
    for (int y = 0; y < height; ++y) {
        // Whole-number arithmetic: the output centre's source pixel without rounding doubt.
        const int sy = clampIndex(static_cast<int>((2LL * y + 1) * in.height / (2LL * height)), in.height);
        for (int x = 0; x < width; ++x) {
            const int sx = clampIndex(static_cast<int>((2LL * x + 1) * in.width / (2LL * width)), in.width);
            std::copy_n(in.pixel(sx, sy), 3, out.pixel(x, y));
        }
    }
    return out;
}

double luma(const float* p) {
    return rec709LumaWeights[0] * p[0] + rec709LumaWeights[1] * p[1] + rec709LumaWeights[2] * p[2];
}

double smoothstep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

ReferenceImage defringe(const ReferenceImage& in, double amount) {
    ReferenceImage out = in;
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            const float* centre = in.pixel(x, y);
            const double yc = luma(centre);
            const double edge = std::max({std::fabs(yc - luma(in.pixel(clampIndex(x - 1, in.width), y))),
                                          std::fabs(yc - luma(in.pixel(clampIndex(x + 1, in.width), y))),
                                          std::fabs(yc - luma(in.pixel(x, clampIndex(y - 1, in.height)))),
                                          std::fabs(yc - luma(in.pixel(x, clampIndex(y + 1, in.height))))});
            const double chroma =
                std::max({centre[0], centre[1], centre[2]}) - std::min({centre[0], centre[1], centre[2]});
            const double mask = smoothstep(0.018, 0.16, edge) * smoothstep(0.025, 0.24, chroma);
            const double t = std::clamp(mask * amount, 0.0, 1.0);
            float* o = out.pixel(x, y);
            for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(centre[c] + (yc - centre[c]) * t);
        }
    }
    return out;
}

template <typename Function>
ReferenceImage mapPixels(const ReferenceImage& in, Function function) {
    ReferenceImage out = in;
    for (size_t i = 0; i < out.rgb.size(); i += 3) function(&out.rgb[i]);
    return out;
}

ReferenceImage unsharp(const ReferenceImage& in, double sigma, double intensity, bool lumaOnly) {
    const ReferenceImage blurred = gaussianBlur(in, sigma);
    ReferenceImage out = in;
    for (size_t i = 0; i < out.rgb.size(); i += 3) {
        const float* b = &blurred.rgb[i];
        float* o = &out.rgb[i];
        if (lumaOnly) {
            const double detail = luma(o) - luma(b);
            for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(o[c] + intensity * detail);
        } else {
            for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(o[c] + intensity * (o[c] - b[c]));
        }
    }
    return out;
}

// One colour of the buffer at pixel (column, row from the top), before any range clamp.
void sourceColour(const PixelBuffer& buffer, const YCbCrConversion& conversion, int column, int row,
                  double rgb[3]) {
    if (buffer.format() == PixelFormat::bgra) {
        const uint8_t* p = buffer.data(0) + row * buffer.pitch(0) + column * 4;
        rgb[0] = p[2] / 255.0;
        rgb[1] = p[1] / 255.0;
        rgb[2] = p[0] / 255.0;
        return;
    }
    const auto& chroma = buffer.plane(1);
    const double luma = buffer.data(0)[row * buffer.pitch(0) + column] / 255.0;
    // Chroma samples sit at the centre of each 2 × 2 block of luma samples.
    const double u = (column + 0.5) / 2 - 0.5;
    const double v = (row + 0.5) / 2 - 0.5;
    const int x0 = static_cast<int>(std::floor(u));
    const int y0 = static_cast<int>(std::floor(v));
    const double tx = u - x0;
    const double ty = v - y0;
    auto at = [&](int x, int y, int component) {
        return chroma.data[clampIndex(y, chroma.height) * chroma.pitch + clampIndex(x, chroma.width) * 2 +
                           component] /
               255.0;
    };
    double c[2];
    for (int k = 0; k < 2; ++k) {
        const double top = at(x0, y0, k) + (at(x0 + 1, y0, k) - at(x0, y0, k)) * tx;
        const double bottom = at(x0, y0 + 1, k) + (at(x0 + 1, y0 + 1, k) - at(x0, y0 + 1, k)) * tx;
        c[k] = (top + (bottom - top) * ty - 128.0 / 255.0) * conversion.chromaScale;
    }
    const double y = (luma - conversion.yOffset) * conversion.yScale;
    rgb[0] = y + conversion.rCr * c[1];
    rgb[1] = y + conversion.gCb * c[0] + conversion.gCr * c[1];
    rgb[2] = y + conversion.bCb * c[0];
}

}  // namespace

ReferenceImage ReferenceImage::filled(int width, int height, float r, float g, float b) {
    ReferenceImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < image.rgb.size(); i += 3) {
        image.rgb[i] = r;
        image.rgb[i + 1] = g;
        image.rgb[i + 2] = b;
    }
    return image;
}

ReferenceImage referenceSourceImage(const PixelBuffer& buffer, const Rect& visible, bool linear) {
    const int width = static_cast<int>(visible.width);
    const int height = static_cast<int>(visible.height);
    const int left = static_cast<int>(visible.x);
    const int bottom = static_cast<int>(visible.y);
    const auto conversion = yCbCrConversion(buffer.colorRange, buffer.colorMatrix);
    ReferenceImage image = ReferenceImage::filled(width, height, 0, 0, 0);
    for (int y = 0; y < height; ++y) {
        const int row = clampIndex(buffer.height() - 1 - (bottom + y), buffer.height());
        for (int x = 0; x < width; ++x) {
            double rgb[3];
            sourceColour(buffer, conversion, clampIndex(left + x, buffer.width()), row, rgb);
            float* o = image.pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                const double value = std::clamp(rgb[c], 0.0, 1.0);
                o[c] = static_cast<float>(linear ? srgbDecode(value) : value);
            }
        }
    }
    return image;
}

ReferenceImage applyReferenceStep(const ReferenceImage& in, const VideoFilterStep& step) {
    switch (step.kind) {
        case Kind::lanczos:
            return separableResample(in, step.width, step.height, 3.0, lanczos3);
        case Kind::bicubic:
            return separableResample(in, step.width, step.height, 2.0,
                                     [&](double x) { return cubicBC(x, step.a, step.b); });
        case Kind::nearestNeighbor:
            return nearestResample(in, step.width, step.height);
        case Kind::area2:
            return areaResample(in, step.width, step.height, 2);
        case Kind::area4:
            return areaResample(in, step.width, step.height, 4);
        case Kind::pixelCenterLinear:
        case Kind::affineSmooth:
            return bilinearResample(in, step.width, step.height);
        case Kind::linearToSRGB:
            return mapPixels(in, [](float* p) {
                for (int c = 0; c < 3; ++c) p[c] = static_cast<float>(srgbEncode(p[c]));
            });
        case Kind::sRGBToLinear:
            return mapPixels(in, [](float* p) {
                for (int c = 0; c < 3; ++c) p[c] = static_cast<float>(srgbDecode(p[c]));
            });
        case Kind::saturation:
            return mapPixels(in, [&](float* p) {
                const double y = luma(p);
                for (int c = 0; c < 3; ++c) p[c] = static_cast<float>(y + (p[c] - y) * step.a);
            });
        case Kind::contrast:
            return mapPixels(in, [&](float* p) {
                for (int c = 0; c < 3; ++c) p[c] = static_cast<float>((p[c] - 0.5) * step.a + 0.5);
            });
        case Kind::gainBias:
            return mapPixels(in, [&](float* p) {
                for (int c = 0; c < 3; ++c) p[c] = static_cast<float>(p[c] * step.a + step.b);
            });
        case Kind::toneCurve: {
            const auto segments = toneCurveSegments(step.curve);
            return mapPixels(in, [&](float* p) {
                for (int c = 0; c < 3; ++c) p[c] = static_cast<float>(evaluateToneCurve(segments, p[c]));
            });
        }
        case Kind::defringe:
            return defringe(in, step.a);
        case Kind::unsharpMask:
            return unsharp(in, step.a, step.b, false);
        case Kind::sharpenLuminance:
            return unsharp(in, VideoFilterStep::lumaSharpenRadius, step.a, true);
    }
    return in;
}

Rgba8Image renderReference(const platform::VideoDrawRequest& request) {
    Rgba8Image out;
    out.width = request.drawableWidth;
    out.height = request.drawableHeight;
    out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
    for (size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
    if (!request.pixelBuffer) return out;

    ReferenceImage image =
        referenceSourceImage(*request.pixelBuffer, request.visibleSourceRect, request.linearWorkingSpace);
    for (const auto& step : request.steps) image = applyReferenceStep(image, step);

    const int left = static_cast<int>(std::floor(request.destinationRect.x));
    const int bottom = static_cast<int>(std::floor(request.destinationRect.y));
    for (int y = 0; y < image.height; ++y) {
        const int dy = bottom + y;
        if (dy < 0 || dy >= out.height) continue;
        for (int x = 0; x < image.width; ++x) {
            const int dx = left + x;
            if (dx < 0 || dx >= out.width) continue;
            const float* p = image.pixel(x, y);
            uint8_t* o = &out.rgba[(static_cast<size_t>(out.height - 1 - dy) * out.width + dx) * 4];
            for (int c = 0; c < 3; ++c) {
                double value = std::clamp(static_cast<double>(p[c]), 0.0, 1.0);
                if (request.linearWorkingSpace) value = srgbEncode(value);
                o[c] = static_cast<uint8_t>(std::floor(value * 255.0 + 0.5));
            }
        }
    }
    return out;
}

}  // namespace kavro
