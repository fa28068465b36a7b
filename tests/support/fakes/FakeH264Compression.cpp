#include "support/fakes/FakeH264Compression.h"

#include <algorithm>

namespace kavro::test {

using platform::H264CompressionProperty;
using platform::H264EncodedSample;
using platform::H264PropertyValue;

class FakeH264Session final : public platform::H264CompressionSession {
  public:
    FakeH264Session(std::weak_ptr<FakeH264Engine> engine, int index)
        : engine_(std::move(engine)), index_(index) {}

    int32_t setProperty(H264CompressionProperty property, const H264PropertyValue& value) override {
        auto engine = engine_.lock();
        engine->properties[index_][property] = value;
        auto found = engine->propertyStatuses.find(property);
        return found == engine->propertyStatuses.end() ? 0 : found->second;
    }
    int32_t prepareToEncodeFrames() override { return engine_.lock()->prepareStatus; }

    int32_t encodeFrame(const PixelBufferRef& pixelBuffer, MediaTime presentationTime, MediaTime duration,
                        bool forceKeyFrame) override {
        auto engine = engine_.lock();
        engine->encodes.push_back({index_, pixelBuffer, presentationTime, duration, forceKeyFrame});
        if (!engine->encodeStatuses.empty()) {
            const int32_t status = engine->encodeStatuses.front();
            engine->encodeStatuses.pop_front();
            if (status != 0) return status;
        }
        FakeH264Engine::HeldOutput output{
            index_, 0, 0,
            FakeH264Engine::sampleFor(engine->encodes.size() - 1, forceKeyFrame || framesSeen_ == 0)};
        ++framesSeen_;
        if (!engine->sampleSizes.empty()) {
            const size_t size = std::max<size_t>(engine->sampleSizes.front(), 6);
            engine->sampleSizes.pop_front();
            auto& data = *output.sample->dataBuffer;
            data.resize(size, 0x5a);
            const auto unit = static_cast<uint32_t>(size - 4);
            data[0] = static_cast<uint8_t>(unit >> 24);
            data[1] = static_cast<uint8_t>(unit >> 16);
            data[2] = static_cast<uint8_t>(unit >> 8);
            data[3] = static_cast<uint8_t>(unit);
        }
        if (engine->holdOutputs) {
            engine->heldOutputs.push_back(std::move(output));
        } else if (engine->outputExecutor) {
            auto callback = engine->callbacks_[index_];
            engine->outputExecutor->postAfter(engine->outputDelaySeconds, [callback, output]() mutable {
                callback(output.status, output.infoFlags, std::move(output.sample));
            });
        } else {
            engine->callbacks_[index_](0, 0, std::move(output.sample));
        }
        return 0;
    }
    void completeFrames() override {}
    void invalidate() override { engine_.lock()->invalidated[index_] = true; }

  private:
    std::weak_ptr<FakeH264Engine> engine_;
    int index_;
    int framesSeen_ = 0;
};

platform::H264SessionCreation FakeH264Engine::createSession(const platform::H264SessionRequest& request,
                                                            platform::H264OutputCallback callback) {
    requests.push_back(request);
    int32_t status = 0;
    if (!createStatuses.empty()) {
        status = createStatuses.front();
        createStatuses.pop_front();
    }
    if (status != 0) return {status, nullptr};
    const int index = static_cast<int>(properties.size());
    properties.emplace_back();
    invalidated.push_back(false);
    callbacks_.push_back(std::move(callback));
    // Session indices count created sessions; requests also count refused attempts.
    return {0, std::make_unique<FakeH264Session>(weak_from_this(), index)};
}

H264EncodedSample FakeH264Engine::sampleFor(size_t frameIndex, bool keyFrame) {
    H264EncodedSample sample;
    sample.formatDescription = platform::H264FormatDescription{0, {{0x67, 0x01, 0x02}, {0x68, 0x03}}, 4};
    sample.attachments = std::vector<platform::H264SampleAttachment>{{!keyFrame}};
    sample.dataBuffer = std::vector<uint8_t>{
        0, 0, 0, 2, static_cast<uint8_t>(keyFrame ? 0x65 : 0x41), static_cast<uint8_t>(frameIndex)};
    return sample;
}

void FakeH264Engine::releaseOutput(std::optional<HeldOutput> replacement) {
    if (heldOutputs.empty()) return;
    HeldOutput output = std::move(heldOutputs.front());
    heldOutputs.pop_front();
    if (replacement) {
        replacement->session = output.session;
        output = std::move(*replacement);
    }
    callbacks_[output.session](output.status, output.infoFlags, std::move(output.sample));
}

}  // namespace kavro::test
