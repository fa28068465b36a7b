// An independent H.264 decoder for tests (libavcodec, one thread): what the
// encoder produced is what a peer must be able to decode. Header only; a test
// that includes it links PkgConfig::LIBAVCODEC.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace kavro::test {

class H264TestDecoder {
  public:
    H264TestDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        context_->thread_count = 1;
        EXPECT_EQ(avcodec_open2(context_, codec, nullptr), 0);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~H264TestDecoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    H264TestDecoder(const H264TestDecoder&) = delete;
    H264TestDecoder& operator=(const H264TestDecoder&) = delete;

    // Decodes one access unit; the picture must come out at once (no delay, no reordering).
    const AVFrame* decode(const std::vector<uint8_t>& accessUnit) {
        av_new_packet(packet_, static_cast<int>(accessUnit.size()));
        std::copy(accessUnit.begin(), accessUnit.end(), packet_->data);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent != 0) return nullptr;
        av_frame_unref(frame_);
        return avcodec_receive_frame(context_, frame_) == 0 ? frame_ : nullptr;
    }

  private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

}  // namespace kavro::test
