#include "platform/linux/codecs/LibavcodecH264Decompression.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/CFree.h"
#include "platform/H264SequenceParameterSet.h"

namespace kavro::platform {

namespace {

size_t alignedPitch(size_t bytes) {
    return (bytes + 63) & ~size_t{63};
}

// Interleaved chroma planes of one size, reused once the renderer lets a picture go.
class ChromaPool : public std::enable_shared_from_this<ChromaPool> {
  public:
    explicit ChromaPool(size_t bytes) : bytes_(bytes) {}
    size_t bytes() const { return bytes_; }

    std::shared_ptr<uint8_t> acquire() {
        std::unique_ptr<uint8_t[]> block;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                block = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!block) block.reset(new uint8_t[bytes_]);
        std::weak_ptr<ChromaPool> weak = weak_from_this();
        uint8_t* raw = block.release();
        return std::shared_ptr<uint8_t>(raw, [weak](uint8_t* memory) {
            std::unique_ptr<uint8_t[]> owned(memory);
            if (auto pool = weak.lock()) pool->giveBack(std::move(owned));
        });
    }

  private:
    static constexpr size_t capacity = 4;
    void giveBack(std::unique_ptr<uint8_t[]> block) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < capacity) idle_.push_back(std::move(block));
    }

    const size_t bytes_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> idle_;
};

// libav's release functions take the pointer's address (to clear it).
void freeFrame(AVFrame* frame) {
    av_frame_free(&frame);
}
void freePacket(AVPacket* packet) {
    av_packet_free(&packet);
}
void freeContext(AVCodecContext* context) {
    avcodec_free_context(&context);
}
using FramePtr = CHandle<AVFrame, freeFrame>;
using PacketPtr = CHandle<AVPacket, freePacket>;
using ContextPtr = CHandle<AVCodecContext, freeContext>;

// What keeps a decoded picture's memory alive: the decoder's luma plane and our chroma.
struct PictureOwner {
    FramePtr frame;
    std::shared_ptr<uint8_t> chroma;
};

ColorRange colorRangeOf(const AVFrame& frame) {
    if (frame.format == AV_PIX_FMT_YUVJ420P || frame.color_range == AVCOL_RANGE_JPEG) return ColorRange::full;
    return ColorRange::video;  // also when unsignalled: the H.264 default
}

ColorMatrix colorMatrixOf(const AVFrame& frame) {
    switch (frame.colorspace) {
        case AVCOL_SPC_BT709:
            return ColorMatrix::bt709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return ColorMatrix::bt601;
        default:
            return frame.height >= 720 ? ColorMatrix::bt709 : ColorMatrix::bt601;
    }
}

class LibavcodecH264Session final : public H264DecompressionSession {
  public:
    LibavcodecH264Session(ContextPtr context, H264DecodeOutputCallback callback)
        : context_(std::move(context)), callback_(std::move(callback)), packet_(av_packet_alloc()) {}
    ~LibavcodecH264Session() override { invalidate(); }

    int32_t decodeFrame(const H264DecodeSample& sample, std::shared_ptr<void> frameContext) override {
        if (!context_ || !packet_) return h264DecodeStatusInvalidSession;
        if (sample.data.empty() || sample.data.size() > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
            return h264DecodeStatusBadData;
        }
        if (av_new_packet(packet_.get(), static_cast<int>(sample.data.size())) < 0) {
            return h264DecodeStatusMalfunction;
        }
        std::memcpy(packet_->data, sample.data.data(), sample.data.size());
        const int64_t pts = nextPts_++;
        packet_->pts = pts;
        packet_->dts = pts;
        packet_->flags = sample.notSync ? 0 : AV_PKT_FLAG_KEY;
        int result = avcodec_send_packet(context_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (result < 0) return statusOf(result);
        pending_.emplace(pts, std::move(frameContext));
        drain();
        // In low-delay mode a picture leaves with its own access unit; one that did
        // not leave now was dropped by the decoder and never comes.
        reportDropped();
        return h264DecodeStatusOK;
    }

    void finishDelayedFrames() override {
        if (!context_) return;
        if (avcodec_send_packet(context_.get(), nullptr) >= 0) drain();
        avcodec_flush_buffers(context_.get());
        reportDropped();
    }

    void invalidate() override {
        callback_ = nullptr;
        pending_.clear();
        context_.reset();
    }

  private:
    static int32_t statusOf(int result) {
        if (result == AVERROR_INVALIDDATA || result == AVERROR(EAGAIN) || result == AVERROR_PATCHWELCOME) {
            return h264DecodeStatusBadData;
        }
        return h264DecodeStatusMalfunction;
    }

    void drain() {
        while (context_) {
            FramePtr frame(av_frame_alloc());
            if (!frame) return;
            int result = avcodec_receive_frame(context_.get(), frame.get());
            if (result < 0) return;  // EAGAIN, EOF or a decoding error already reported by send
            deliver(std::move(frame));
        }
    }

    void deliver(FramePtr frame) {
        auto entry = pending_.find(frame->pts);
        if (entry == pending_.end()) {
            if (pending_.empty()) return;
            entry = pending_.begin();
        }
        std::shared_ptr<void> frameContext = std::move(entry->second);
        pending_.erase(entry);
        if (!callback_) return;

        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
            callback_(std::move(frameContext), h264DecodeStatusUnsupportedFormat, nullptr);
            return;
        }
        if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
            callback_(std::move(frameContext), h264DecodeStatusBadData, nullptr);
            return;
        }
        callback_(std::move(frameContext), h264DecodeStatusOK, toNV12(std::move(frame)));
    }

    PixelBufferRef toNV12(FramePtr frame) {
        const int width = frame->width;
        const int height = frame->height;
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        const size_t chromaPitch = alignedPitch(static_cast<size_t>(chromaWidth) * 2);
        const size_t chromaBytes = chromaPitch * static_cast<size_t>(chromaHeight);
        if (!chromaPool_ || chromaPool_->bytes() != chromaBytes) {
            chromaPool_ = std::make_shared<ChromaPool>(chromaBytes);
        }
        auto owner = std::make_shared<PictureOwner>();
        owner->chroma = chromaPool_->acquire();
        uint8_t* chroma = owner->chroma.get();
        for (int y = 0; y < chromaHeight; ++y) {
            const uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
            const uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
            uint8_t* row = chroma + static_cast<size_t>(y) * chromaPitch;
            for (int x = 0; x < chromaWidth; ++x) {
                row[2 * x] = u[x];
                row[2 * x + 1] = v[x];
            }
        }
        std::vector<PixelBuffer::Plane> planes = {
            {frame->data[0], static_cast<size_t>(frame->linesize[0]), width, height},
            {chroma, chromaPitch, chromaWidth, chromaHeight},
        };
        const ColorRange range = colorRangeOf(*frame);
        const ColorMatrix matrix = colorMatrixOf(*frame);
        owner->frame = std::move(frame);
        auto buffer = PixelBuffer::wrap(PixelFormat::nv12, width, height, std::move(planes), owner);
        buffer->colorRange = range;
        buffer->colorMatrix = matrix;
        return buffer;
    }

    void reportDropped() {
        auto dropped = std::move(pending_);
        pending_.clear();
        for (auto& [pts, frameContext] : dropped) {
            if (callback_) callback_(std::move(frameContext), h264DecodeStatusOK, nullptr);
        }
    }

    ContextPtr context_;
    H264DecodeOutputCallback callback_;
    PacketPtr packet_;
    std::map<int64_t, std::shared_ptr<void>> pending_;
    int64_t nextPts_ = 0;
    std::shared_ptr<ChromaPool> chromaPool_;
};

// The avcC record: one SPS, one PPS, 4-byte NAL lengths.
std::vector<uint8_t> avcDecoderConfiguration(const H264DecompressionFormat& format) {
    const Bytes& sps = format.sequenceParameterSet;
    const Bytes& pps = format.pictureParameterSet;
    std::vector<uint8_t> record = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    record.push_back(static_cast<uint8_t>(sps.size() >> 8));
    record.push_back(static_cast<uint8_t>(sps.size()));
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    record.push_back(static_cast<uint8_t>(pps.size() >> 8));
    record.push_back(static_cast<uint8_t>(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

}  // namespace

LibavcodecH264DecompressionFactory::LibavcodecH264DecompressionFactory(int sliceThreads)
    : sliceThreads_(sliceThreads) {
    // Damaged streams are reported as statuses; the library's own lines would only flood standard error.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
}

H264FormatCreation LibavcodecH264DecompressionFactory::createFormat(ByteView sequenceParameterSet,
                                                                    ByteView pictureParameterSet) {
    auto info = readH264SequenceParameterSet(sequenceParameterSet);
    if (!info || pictureParameterSet.size() < 2 || (pictureParameterSet[0] & 0x1F) != 8 ||
        sequenceParameterSet.size() > 0xFFFF || pictureParameterSet.size() > 0xFFFF) {
        return {h264DecodeStatusInvalidParameter, std::nullopt};
    }
    H264DecompressionFormat format;
    format.sequenceParameterSet.assign(sequenceParameterSet.begin(), sequenceParameterSet.end());
    format.pictureParameterSet.assign(pictureParameterSet.begin(), pictureParameterSet.end());
    format.width = info->width;
    format.height = info->height;
    format.codedWidth = info->codedWidth;
    format.codedHeight = info->codedHeight;
    return {h264DecodeStatusOK, std::move(format)};
}

H264DecompressionCreation LibavcodecH264DecompressionFactory::createSession(
    const H264DecompressionFormat& format, H264DecodeOutputCallback callback) {
    if (format.sequenceParameterSet.size() < 4 || format.pictureParameterSet.empty()) {
        return {h264DecodeStatusInvalidParameter, nullptr};
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return {h264DecodeStatusUnsupportedFormat, nullptr};
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return {h264DecodeStatusMalfunction, nullptr};

    const auto record = avcDecoderConfiguration(format);
    context->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return {h264DecodeStatusMalfunction, nullptr};
    std::memcpy(context->extradata, record.data(), record.size());
    context->extradata_size = static_cast<int>(record.size());
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = sliceThreads_;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return {h264DecodeStatusUnsupportedFormat, nullptr};
    return {h264DecodeStatusOK,
            std::make_unique<LibavcodecH264Session>(std::move(context), std::move(callback))};
}

}  // namespace kavro::platform
