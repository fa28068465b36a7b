// Turns one delivered buffer of system sound (48000 Hz, 32-bit float or
// signed 16-bit, interleaved or one buffer per channel, any channel count)
// into interleaved signed 16-bit little-endian stereo: the first two channels,
// a mono source copied to both sides. Floats are clamped to [-1, 1] and scaled
// by 32767 above zero and 32768 below, rounding half away from zero; 16-bit
// input passes through float (x / 32768) so both kinds share one rule.
#pragma once

#include <stdexcept>
#include <string>

#include "model/Bytes.h"
#include "platform/SystemAudioCapture.h"

namespace kavro {

class ScreenAudioPCMConverterError : public std::runtime_error {
  public:
    enum class Kind { unsupported, noFormat };

    static ScreenAudioPCMConverterError unsupported(const std::string& text) {
        return ScreenAudioPCMConverterError(Kind::unsupported, "Unsupported audio format: " + text);
    }
    static ScreenAudioPCMConverterError noFormat() {
        return ScreenAudioPCMConverterError(Kind::noFormat, "Audio sample has no format description");
    }

    Kind kind() const { return kind_; }
    std::string localizedDescription() const { return what(); }

  private:
    ScreenAudioPCMConverterError(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

namespace ScreenAudioPCMConverter {

inline constexpr double requiredSampleRate = 48000.0;

// Frames × 4 bytes, empty for a buffer without frames; throws ScreenAudioPCMConverterError.
Bytes convert(const platform::AudioSampleBuffer& buffer);

// One sample value as it goes out: clamp, scale, round half away from zero.
int16_t int16FromFloat(float value);

}  // namespace ScreenAudioPCMConverter

}  // namespace kavro
