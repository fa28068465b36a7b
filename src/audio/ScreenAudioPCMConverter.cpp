#include "audio/ScreenAudioPCMConverter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kavro::ScreenAudioPCMConverter {

namespace {

enum class SampleKind { float32, int16 };

// A rate as a decimal floating-point number, always with a fraction ("44100.0").
std::string rateText(double rate) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, rate);
    std::string text(buffer, result.ptr);
    if (std::isfinite(rate) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string hexText(uint32_t value) {
    char buffer[16];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    return std::string(buffer, result.ptr);
}

// The value at sample index `index` of one buffer; 0 where the buffer lacks it.
float sampleAt(const std::vector<Bytes>& buffers, size_t bufferIndex, size_t index, SampleKind kind) {
    if (bufferIndex >= buffers.size()) return 0.0f;
    const Bytes& bytes = buffers[bufferIndex];
    if (kind == SampleKind::float32) {
        if ((index + 1) * 4 > bytes.size()) return 0.0f;
        float value = 0;
        std::memcpy(&value, bytes.data() + index * 4, 4);
        return std::isfinite(value) ? value : 0.0f;
    }
    if ((index + 1) * 2 > bytes.size()) return 0.0f;
    int16_t value = 0;
    std::memcpy(&value, bytes.data() + index * 2, 2);
    return static_cast<float>(value) * (1.0f / 32768.0f);
}

}  // namespace

int16_t int16FromFloat(float value) {
    const float clamped = std::clamp(value, -1.0f, 1.0f);
    const float scaled = clamped >= 0 ? clamped * 32767.0f + 0.5f : clamped * 32768.0f - 0.5f;
    const int32_t truncated = static_cast<int32_t>(scaled);
    return static_cast<int16_t>(std::clamp(truncated, -32768, 32767));
}

Bytes convert(const platform::AudioSampleBuffer& buffer) {
    if (!buffer.hasFormat) throw ScreenAudioPCMConverterError::noFormat();
    if (buffer.sampleRate != requiredSampleRate) {
        throw ScreenAudioPCMConverterError::unsupported("sampleRate=" + rateText(buffer.sampleRate));
    }
    if (buffer.channels == 0) throw ScreenAudioPCMConverterError::unsupported("channels=0");
    if (buffer.frameCount < 1) return {};

    const bool isFloat = (buffer.formatFlags & platform::audioFormatFlagIsFloat) != 0;
    const bool isSigned = (buffer.formatFlags & platform::audioFormatFlagIsSignedInteger) != 0;
    SampleKind kind;
    if (isFloat && buffer.bitsPerChannel == 32) {
        kind = SampleKind::float32;
    } else if (buffer.bitsPerChannel == 16 && isSigned) {
        kind = SampleKind::int16;
    } else {
        throw ScreenAudioPCMConverterError::unsupported("formatID=" + std::to_string(buffer.formatID) +
                                                        " flags=0x" + hexText(buffer.formatFlags) +
                                                        " bits=" + std::to_string(buffer.bitsPerChannel));
    }
    const bool nonInterleaved = (buffer.formatFlags & platform::audioFormatFlagIsNonInterleaved) != 0;

    const size_t frames = static_cast<size_t>(buffer.frameCount);
    const size_t channels = buffer.channels;
    const size_t rightChannel = channels > 1 ? 1 : 0;
    const size_t lastBuffer = buffer.buffers.empty() ? 0 : buffer.buffers.size() - 1;
    Bytes output(frames * 4);
    for (size_t i = 0; i < frames; ++i) {
        float left;
        float right;
        if (nonInterleaved) {
            left = sampleAt(buffer.buffers, 0, i, kind);
            right = sampleAt(buffer.buffers, std::min(lastBuffer, rightChannel), i, kind);
        } else {
            left = sampleAt(buffer.buffers, 0, i * channels, kind);
            right = sampleAt(buffer.buffers, 0, i * channels + rightChannel, kind);
        }
        const int16_t values[2] = {int16FromFloat(left), int16FromFloat(right)};
        for (int side = 0; side < 2; ++side) {
            const auto raw = static_cast<uint16_t>(values[side]);
            output[i * 4 + side * 2] = static_cast<uint8_t>(raw & 0xFF);
            output[i * 4 + side * 2 + 1] = static_cast<uint8_t>(raw >> 8);
        }
    }
    return output;
}

}  // namespace kavro::ScreenAudioPCMConverter
