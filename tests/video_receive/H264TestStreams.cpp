#include "H264TestStreams.h"

#include <x264.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kavro::test {

namespace {

// A moving block over a gradient, so neighbouring pictures differ clearly.
PixelBufferRef sourcePicture(int width, int height, int index) {
    auto buffer = PixelBuffer::make(PixelFormat::nv12, width, height);
    const int block = std::max(16, width / 8);
    const int blockX = (index * width / 11) % std::max(1, width - block);
    const int blockY = (index * height / 7) % std::max(1, height - block);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data(0) + static_cast<size_t>(y) * buffer->pitch(0);
        for (int x = 0; x < width; ++x) {
            bool inside = x >= blockX && x < blockX + block && y >= blockY && y < blockY + block;
            row[x] = inside ? static_cast<uint8_t>(230 - (index * 13) % 60)
                            : static_cast<uint8_t>(30 + (x * 120 / width) + (y * 60 / height));
        }
    }
    for (int y = 0; y < height / 2; ++y) {
        uint8_t* row = buffer->data(1) + static_cast<size_t>(y) * buffer->pitch(1);
        for (int x = 0; x < width / 2; ++x) {
            row[2 * x] = static_cast<uint8_t>(100 + x * 60 / width);
            row[2 * x + 1] = static_cast<uint8_t>(140 - y * 40 / height);
        }
    }
    return buffer;
}

}  // namespace

H264TestStream encodeH264TestStream(int width, int height, int frameCount, int idrEvery) {
    x264_param_t param;
    if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0)
        throw std::runtime_error("x264 preset");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = 60;
    param.i_fps_den = 1;
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_threads = 1;
    param.i_log_level = X264_LOG_NONE;
    param.vui.b_fullrange = 1;
    param.vui.i_colorprim = 1;
    param.vui.i_transfer = 1;
    param.vui.i_colmatrix = 1;
    if (x264_param_apply_profile(&param, "high") < 0) throw std::runtime_error("x264 profile");
    x264_t* encoder = x264_encoder_open(&param);
    if (!encoder) throw std::runtime_error("x264 open");

    H264TestStream stream;
    for (int index = 0; index < frameCount; ++index) {
        auto source = sourcePicture(width, height, index);
        x264_picture_t input;
        x264_picture_init(&input);
        input.img.i_csp = X264_CSP_NV12;
        input.img.i_plane = 2;
        for (int plane = 0; plane < 2; ++plane) {
            input.img.plane[plane] = source->data(plane);
            input.img.i_stride[plane] = static_cast<int>(source->pitch(plane));
        }
        input.i_pts = index;
        const bool key = index == 0 || (idrEvery > 0 && index % idrEvery == 0);
        input.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        x264_picture_t output;
        int bytes = x264_encoder_encode(encoder, &nals, &nalCount, &input, &output);
        if (bytes <= 0) throw std::runtime_error("x264 held a frame back");
        stream.accessUnits.emplace_back(nals[0].p_payload, nals[0].p_payload + bytes);
        stream.sources.push_back(source);
        stream.isKeyFrame.push_back(output.b_keyframe != 0);
    }
    x264_encoder_close(encoder);
    return stream;
}

double lumaPSNR(const PixelBuffer& a, const PixelBuffer& b) {
    double squared = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uint8_t* rowA = a.data(0) + static_cast<size_t>(y) * a.pitch(0);
        const uint8_t* rowB = b.data(0) + static_cast<size_t>(y) * b.pitch(0);
        for (int x = 0; x < a.width(); ++x) {
            double d = double(rowA[x]) - double(rowB[x]);
            squared += d * d;
        }
    }
    double mse = squared / (double(a.width()) * a.height());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kavro::test
