// The sound that this machine plays, as a live capture stream: the default
// output device's mix (all applications) delivered buffer by buffer, each
// described the way the sound server gives it (rate, channels, sample kind,
// layout). The system audio capture service (audio/) drives it; the Linux
// implementation records the PulseAudio default sink's monitor source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "base/Result.h"
#include "model/Bytes.h"

namespace kavro::platform {

// Bits of AudioSampleBuffer::formatFlags.
inline constexpr uint32_t audioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t audioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t audioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t audioFormatFlagIsNonInterleaved = 1u << 5;
// AudioSampleBuffer::formatID of linear PCM.
inline constexpr uint32_t audioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

// One delivered buffer: native-endian samples, one byte buffer for interleaved
// data or one per channel for non-interleaved data.
struct AudioSampleBuffer {
    bool hasFormat = true;  // false: the buffer came without a description
    double sampleRate = 0;
    uint32_t channels = 0;
    uint32_t formatID = audioFormatLinearPCM;
    uint32_t formatFlags = 0;
    uint32_t bitsPerChannel = 0;
    int64_t frameCount = 0;
    std::vector<Bytes> buffers;
};

struct SystemAudioStreamConfiguration {
    int64_t sampleRate = 48000;
    int64_t channels = 2;
    // How much sound one delivered buffer holds at most.
    int64_t bufferMilliseconds = 10;
};

// A running capture. The calls block until the sound server has answered;
// each returns none on success or the failure's description.
class SystemAudioStream {
  public:
    virtual ~SystemAudioStream() = default;
    virtual std::optional<std::string> startCapture() = 0;
    virtual std::optional<std::string> stopCapture() = 0;
};

class SystemAudioCapture {
  public:
    using SampleHandler = std::function<void(const AudioSampleBuffer&)>;
    // The stream ended by itself (server gone, device removed); called once, with the reason.
    using StopHandler = std::function<void(const std::string& error)>;

    virtual ~SystemAudioCapture() = default;

    // The output device whose sound would be captured, none when there is no
    // output device; fails with the reason when the sound server cannot be asked.
    virtual Result<std::optional<std::string>> outputDevice() = 0;
    // Samples are posted to sampleQueue in order; nothing is delivered before
    // startCapture. Fails with the reason.
    virtual Result<std::shared_ptr<SystemAudioStream>> makeStream(
        const SystemAudioStreamConfiguration& configuration, std::shared_ptr<Executor> sampleQueue,
        SampleHandler sampleHandler, StopHandler stopHandler) = 0;
};

}  // namespace kavro::platform
