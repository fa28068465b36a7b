// System audio capture without a sound server, for virtual-time tests of the
// capture service: the output device, stream creation and start are answered
// as the test sets them; the test delivers buffers (posted to the service's
// sample queue, as a real stream does) and can end a stream by itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemAudioCapture.h"

namespace kavro::test {

class FakeSystemAudioStream final : public platform::SystemAudioStream {
  public:
    std::optional<std::string> startCapture() override;
    std::optional<std::string> stopCapture() override;

    // Posts a buffer to the stream's sample queue.
    void deliver(platform::AudioSampleBuffer buffer);
    // The stream ends by itself.
    void end(const std::string& error) { stopHandler(error); }

    platform::SystemAudioStreamConfiguration configuration;
    std::shared_ptr<Executor> sampleQueue;
    platform::SystemAudioCapture::SampleHandler sampleHandler;
    platform::SystemAudioCapture::StopHandler stopHandler;
    std::optional<std::string> startFailure;
    int starts = 0;
    int stops = 0;
};

class FakeSystemAudioCapture final : public platform::SystemAudioCapture {
  public:
    Result<std::optional<std::string>> outputDevice() override;
    Result<std::shared_ptr<platform::SystemAudioStream>> makeStream(
        const platform::SystemAudioStreamConfiguration& configuration, std::shared_ptr<Executor> sampleQueue,
        SampleHandler sampleHandler, StopHandler stopHandler) override;

    // What outputDevice answers: a device, or none with this error (empty: no device).
    std::optional<std::string> device = std::string("kvsink");
    std::string deviceError;
    // makeStream fails with this text when set.
    std::optional<std::string> streamFailure;
    // startCapture of the next streams fails with this text when set.
    std::optional<std::string> startFailure;
    std::vector<std::shared_ptr<FakeSystemAudioStream>> streams;
};

// A 48000 Hz buffer of `frames` frames: float (32-bit) or signed 16-bit values,
// interleaved or one buffer per channel, channel c of frame i = value(i, c).
platform::AudioSampleBuffer makeSampleBuffer(int64_t frames, uint32_t channels, bool isFloat,
                                             bool nonInterleaved,
                                             const std::function<double(int64_t, uint32_t)>& value);

}  // namespace kavro::test
