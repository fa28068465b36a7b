#include "support/fakes/FakeH264Decompression.h"

namespace kavro::test {

namespace {

class FakeSession final : public platform::H264DecompressionSession {
  public:
    FakeSession(FakeH264DecompressionFactory& factory, platform::H264DecodeOutputCallback callback)
        : factory_(factory), callback_(std::move(callback)) {}

    int32_t decodeFrame(const platform::H264DecodeSample& sample,
                        std::shared_ptr<void> frameContext) override {
        int32_t status = platform::h264DecodeStatusOK;
        bool hold = false;
        {
            std::lock_guard lock(factory_.mutex);
            factory_.submitted.push_back(sample);
            if (!factory_.decodeStatuses.empty()) {
                status = factory_.decodeStatuses.front();
                factory_.decodeStatuses.pop_front();
            }
            hold = factory_.holdPictures;
            if (status == platform::h264DecodeStatusOK && hold)
                factory_.held.push_back({frameContext, callback_});
        }
        if (status == platform::h264DecodeStatusOK && !hold && callback_) {
            callback_(std::move(frameContext), status,
                      PixelBuffer::make(PixelFormat::nv12, factory_.width, factory_.height));
        }
        return status;
    }
    void finishDelayedFrames() override {}
    void invalidate() override {
        if (!callback_) return;
        callback_ = nullptr;
        std::lock_guard lock(factory_.mutex);
        ++factory_.sessionsInvalidated;
    }

  private:
    FakeH264DecompressionFactory& factory_;
    platform::H264DecodeOutputCallback callback_;
};

}  // namespace

platform::H264FormatCreation FakeH264DecompressionFactory::createFormat(ByteView sequenceParameterSet,
                                                                        ByteView pictureParameterSet) {
    std::lock_guard lock(mutex);
    if (formatStatus != platform::h264DecodeStatusOK) return {formatStatus, std::nullopt};
    platform::H264DecompressionFormat format;
    format.sequenceParameterSet.assign(sequenceParameterSet.begin(), sequenceParameterSet.end());
    format.pictureParameterSet.assign(pictureParameterSet.begin(), pictureParameterSet.end());
    format.width = width;
    format.height = height;
    return {platform::h264DecodeStatusOK, std::move(format)};
}

platform::H264DecompressionCreation FakeH264DecompressionFactory::createSession(
    const platform::H264DecompressionFormat&, platform::H264DecodeOutputCallback callback) {
    std::lock_guard lock(mutex);
    if (sessionStatus != platform::h264DecodeStatusOK) return {sessionStatus, nullptr};
    ++sessionsCreated;
    return {platform::h264DecodeStatusOK, std::make_unique<FakeSession>(*this, std::move(callback))};
}

void FakeH264DecompressionFactory::releaseHeld() {
    std::vector<Held> pictures;
    {
        std::lock_guard lock(mutex);
        pictures.swap(held);
    }
    for (auto& picture : pictures) {
        picture.callback(std::move(picture.context), platform::h264DecodeStatusOK,
                         PixelBuffer::make(PixelFormat::nv12, width, height));
    }
}

}  // namespace kavro::test
