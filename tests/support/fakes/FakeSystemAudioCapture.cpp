#include "support/fakes/FakeSystemAudioCapture.h"

#include <cstring>

namespace kavro::test {

std::optional<std::string> FakeSystemAudioStream::startCapture() {
    starts += 1;
    return startFailure;
}

std::optional<std::string> FakeSystemAudioStream::stopCapture() {
    stops += 1;
    return std::nullopt;
}

void FakeSystemAudioStream::deliver(platform::AudioSampleBuffer buffer) {
    auto handler = sampleHandler;
    sampleQueue->post([handler, buffer = std::move(buffer)] { handler(buffer); });
}

Result<std::optional<std::string>> FakeSystemAudioCapture::outputDevice() {
    if (!device && !deviceError.empty()) return Result<std::optional<std::string>>::failure(deviceError);
    return device;
}

Result<std::shared_ptr<platform::SystemAudioStream>> FakeSystemAudioCapture::makeStream(
    const platform::SystemAudioStreamConfiguration& configuration, std::shared_ptr<Executor> sampleQueue,
    SampleHandler sampleHandler, StopHandler stopHandler) {
    if (streamFailure) return Result<std::shared_ptr<platform::SystemAudioStream>>::failure(*streamFailure);
    auto stream = std::make_shared<FakeSystemAudioStream>();
    stream->configuration = configuration;
    stream->sampleQueue = std::move(sampleQueue);
    stream->sampleHandler = std::move(sampleHandler);
    stream->stopHandler = std::move(stopHandler);
    stream->startFailure = startFailure;
    streams.push_back(stream);
    return std::shared_ptr<platform::SystemAudioStream>(stream);
}

platform::AudioSampleBuffer makeSampleBuffer(int64_t frames, uint32_t channels, bool isFloat,
                                             bool nonInterleaved,
                                             const std::function<double(int64_t, uint32_t)>& value) {
    platform::AudioSampleBuffer buffer;
    buffer.sampleRate = 48000;
    buffer.channels = channels;
    buffer.bitsPerChannel = isFloat ? 32 : 16;
    buffer.formatFlags =
        platform::audioFormatFlagIsPacked |
        (isFloat ? platform::audioFormatFlagIsFloat : platform::audioFormatFlagIsSignedInteger) |
        (nonInterleaved ? platform::audioFormatFlagIsNonInterleaved : 0u);
    buffer.frameCount = frames;
    const size_t sampleBytes = isFloat ? 4 : 2;
    const size_t bufferCount = nonInterleaved ? channels : 1;
    const size_t perBuffer = nonInterleaved ? 1 : channels;
    buffer.buffers.assign(bufferCount, Bytes(static_cast<size_t>(frames) * perBuffer * sampleBytes));
    for (int64_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            Bytes& target = buffer.buffers[nonInterleaved ? c : 0];
            const size_t index =
                nonInterleaved ? static_cast<size_t>(i) : static_cast<size_t>(i) * channels + c;
            const double v = value(i, c);
            if (isFloat) {
                const float f = static_cast<float>(v);
                std::memcpy(target.data() + index * 4, &f, 4);
            } else {
                const auto s = static_cast<int16_t>(v);
                std::memcpy(target.data() + index * 2, &s, 2);
            }
        }
    }
    return buffer;
}

}  // namespace kavro::test
