#include "platform/linux/codecs/X264Compression.h"

#include <algorithm>
#include <cstdint>
#include <thread>

extern "C" {
#include <x264.h>
}

namespace kavro::platform {

namespace {

constexpr int nalTypeSPS = 7;
constexpr int nalTypePPS = 8;

class X264CompressionSession final : public H264CompressionSession {
  public:
    X264CompressionSession(const H264SessionRequest& request, const X264Tuning& tuning,
                           H264OutputCallback callback)
        : request_(request), tuning_(tuning), callback_(std::move(callback)) {}
    ~X264CompressionSession() override { invalidate(); }

    int32_t setProperty(H264CompressionProperty property, const H264PropertyValue& value) override {
        if (encoder_ || invalidated_) return h264StatusInvalidSession;
        using P = H264CompressionProperty;
        auto asInteger = [&](int64_t& target) {
            if (auto v = std::get_if<int64_t>(&value)) {
                target = *v;
                return h264StatusOK;
            }
            return h264StatusParameterError;
        };
        auto expectBool = [&](bool wanted) {
            auto v = std::get_if<bool>(&value);
            return v && *v == wanted ? h264StatusOK : h264StatusPropertyNotSupported;
        };
        auto expectText = [&](const char* wanted) {
            auto v = std::get_if<std::string>(&value);
            return v && *v == wanted ? h264StatusOK : h264StatusPropertyNotSupported;
        };
        switch (property) {
            // This engine always runs in real time, speed first, without reordering.
            case P::realTime:
            case P::prioritizeEncodingSpeedOverQuality:
            case P::allowTemporalCompression:
                return expectBool(true);
            case P::allowFrameReordering:
                return expectBool(false);
            case P::maxFrameDelayCount: {
                int64_t delay = -1;
                if (asInteger(delay) != h264StatusOK) return h264StatusParameterError;
                return delay == 0 ? h264StatusOK : h264StatusPropertyNotSupported;
            }
            case P::profileLevel:
                return expectText(h264ProfileHighAutoLevel);
            case P::colorPrimaries:
            case P::transferFunction:
            case P::yCbCrMatrix:
                return expectText(h264ColorITUR709);
            case P::averageBitRate:
                return asInteger(bitrate_);
            case P::expectedFrameRate:
                return asInteger(frameRate_);
            case P::maxKeyFrameInterval:
                return asInteger(maxKeyFrameInterval_);
            case P::maxKeyFrameIntervalDuration:
                if (auto v = std::get_if<double>(&value)) {
                    maxKeyFrameIntervalSeconds_ = *v;
                    return h264StatusOK;
                }
                return h264StatusParameterError;
        }
        return h264StatusPropertyNotSupported;
    }

    int32_t prepareToEncodeFrames() override {
        if (invalidated_) return h264StatusInvalidSession;
        if (encoder_) return h264StatusOK;
        x264_param_t param;
        if (x264_param_default_preset(&param, tuning_.preset.c_str(), "zerolatency") < 0) {
            return h264StatusParameterError;
        }
        param.i_csp = X264_CSP_NV12;
        param.i_width = request_.width;
        param.i_height = request_.height;
        // Slices thinner than eight macroblock rows cost more bits than their threads gain.
        const int sliceLimit = std::max(1, (request_.height + 15) / 16 / 8);
        param.i_threads = tuning_.threads > 0 ? std::min(tuning_.threads, sliceLimit) : X264_THREADS_AUTO;
        param.b_sliced_threads = 1;
        param.i_bframe = 0;
        param.rc.i_lookahead = 0;
        param.i_sync_lookahead = 0;
        param.b_vfr_input = 0;
        if (tuning_.cabac) param.b_cabac = *tuning_.cabac ? 1 : 0;
        if (tuning_.transform8x8) param.analyse.b_transform_8x8 = *tuning_.transform8x8 ? 1 : 0;

        const int64_t fps = std::max<int64_t>(frameRate_, 1);
        param.i_fps_num = static_cast<uint32_t>(fps);
        param.i_fps_den = 1;
        param.i_timebase_num = 1;
        param.i_timebase_den = static_cast<uint32_t>(fps >= 2 ? fps : 1);
        param.i_keyint_max = static_cast<int>(std::max<int64_t>(maxKeyFrameInterval_, 1));
        param.i_keyint_min = std::max(1, param.i_keyint_max / 10);

        // Average bit rate; the buffer bounds a burst to about half a second of it.
        const int kbps = static_cast<int>(std::clamp<int64_t>(bitrate_ / 1000, 1, INT32_MAX));
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = kbps;
        param.rc.i_vbv_max_bitrate = kbps;
        param.rc.i_vbv_buffer_size = std::max(1, kbps / 2);
        if (tuning_.vbvBufferFrames) {
            param.rc.i_vbv_buffer_size =
                std::max(1, static_cast<int>(kbps * *tuning_.vbvBufferFrames / static_cast<double>(fps)));
        }
        if (tuning_.keyFrameQuantiserFactor)
            param.rc.f_ip_factor = static_cast<float>(*tuning_.keyFrameQuantiserFactor);

        param.vui.i_colorprim = 1;  // BT.709
        param.vui.i_transfer = 1;
        param.vui.i_colmatrix = 1;
        param.vui.b_fullrange = request_.inputPixelFormat == pixelFormat420f ? 1 : 0;

        // Length-prefixed units, parameter sets only through x264_encoder_headers.
        param.b_annexb = 0;
        param.b_repeat_headers = 0;
        param.b_aud = 0;
        param.i_log_level = X264_LOG_NONE;

        if (x264_param_apply_profile(&param, "high") < 0) return h264StatusParameterError;
        encoder_ = x264_encoder_open(&param);
        if (!encoder_) return h264StatusEncoderFailed;

        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder_, &nals, &count) < 0) return h264StatusEncoderFailed;
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type != nalTypeSPS && nals[i].i_type != nalTypePPS) continue;
            if (nals[i].i_payload <= 4) continue;
            parameterSets_.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        }
        std::stable_sort(parameterSets_.begin(), parameterSets_.end(),
                         [](const auto& a, const auto& b) { return (a[0] & 0x1f) < (b[0] & 0x1f); });
        return h264StatusOK;
    }

    int32_t encodeFrame(const PixelBufferRef& pixelBuffer, MediaTime presentationTime, MediaTime duration,
                        bool forceKeyFrame) override {
        if (!encoder_) return h264StatusInvalidSession;
        if (!pixelBuffer || pixelBuffer->format() != PixelFormat::nv12 ||
            pixelBuffer->width() != request_.width || pixelBuffer->height() != request_.height) {
            return h264StatusParameterError;
        }
        x264_picture_t picture;
        x264_picture_init(&picture);
        picture.img.i_csp = X264_CSP_NV12;
        picture.img.i_plane = 2;
        for (int plane = 0; plane < 2; ++plane) {
            picture.img.plane[plane] = pixelBuffer->data(plane);
            picture.img.i_stride[plane] = static_cast<int>(pixelBuffer->pitch(plane));
        }
        picture.i_pts = presentationTime.value;
        // x264 counts its key-frame interval in frames; the interval in time is kept here.
        const double seconds = presentationTime.seconds();
        const bool intervalElapsed = lastKeyFrameSeconds_ && maxKeyFrameIntervalSeconds_ > 0 &&
                                     seconds - *lastKeyFrameSeconds_ >= maxKeyFrameIntervalSeconds_ - 1e-9;
        picture.i_type = forceKeyFrame || intervalElapsed ? X264_TYPE_IDR : X264_TYPE_AUTO;

        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t output;
        const int size = x264_encoder_encode(encoder_, &nals, &count, &picture, &output);
        if (size < 0) return h264StatusEncoderFailed;
        deliver(size, nals, count, output);
        return h264StatusOK;
    }

    void completeFrames() override {
        while (encoder_ && x264_encoder_delayed_frames(encoder_) > 0) {
            x264_nal_t* nals = nullptr;
            int count = 0;
            x264_picture_t output;
            const int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &output);
            if (size < 0) break;
            if (size > 0) deliver(size, nals, count, output);
        }
    }

    void invalidate() override {
        invalidated_ = true;
        callback_ = nullptr;
        if (encoder_) {
            x264_encoder_close(encoder_);
            encoder_ = nullptr;
        }
    }

  private:
    void deliver(int size, x264_nal_t* nals, int count, const x264_picture_t& output) {
        if (!callback_) return;
        if (size == 0 || count == 0) {
            callback_(h264StatusOK, h264EncodeInfoFrameDropped, std::nullopt);
            return;
        }
        H264EncodedSample sample;
        sample.formatDescription = H264FormatDescription{h264StatusOK, parameterSets_, 4};
        sample.attachments = std::vector<H264SampleAttachment>{{!output.b_keyframe}};
        // x264 lays the units of one frame out back to back.
        sample.dataBuffer.emplace(nals[0].p_payload, nals[0].p_payload + size);
        if (output.b_keyframe) {
            lastKeyFrameSeconds_ =
                static_cast<double>(output.i_pts) / static_cast<double>(frameRate_ >= 2 ? frameRate_ : 1);
        }
        callback_(h264StatusOK, 0, std::move(sample));
    }

    H264SessionRequest request_;
    X264Tuning tuning_;
    H264OutputCallback callback_;
    x264_t* encoder_ = nullptr;
    bool invalidated_ = false;
    int64_t bitrate_ = 0;
    int64_t frameRate_ = 30;
    int64_t maxKeyFrameInterval_ = 30;
    double maxKeyFrameIntervalSeconds_ = 0;
    std::optional<double> lastKeyFrameSeconds_;
    std::vector<Bytes> parameterSets_;
};

}  // namespace

int X264Tuning::defaultSliceThreads() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

int X264Tuning::sliceThreadsPerCore() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

X264Tuning X264Tuning::earlier() {
    X264Tuning tuning;
    tuning.threads = 4;
    tuning.vbvBufferFrames.reset();
    return tuning;
}

H264SessionCreation X264CompressionFactory::createSession(const H264SessionRequest& request,
                                                          H264OutputCallback callback) {
    if (request.inputPixelFormat != pixelFormat420f && request.inputPixelFormat != pixelFormat420v) {
        return {h264StatusUnsupportedFormat, nullptr};
    }
    if (request.width < 2 || request.height < 2 || request.width % 2 != 0 || request.height % 2 != 0) {
        return {h264StatusParameterError, nullptr};
    }
    return {h264StatusOK, std::make_unique<X264CompressionSession>(request, tuning_, std::move(callback))};
}

}  // namespace kavro::platform
