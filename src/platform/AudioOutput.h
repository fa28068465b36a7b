// Sound output as a queue of caller-filled buffers: the caller allocates a
// fixed set of buffers, fills and enqueues them, primes and starts the queue,
// and gets each buffer back through a handler once the output has consumed
// it. Every call returns a status, 0 for success. The playback engine
// (audio/) drives it; the Linux implementation is a PulseAudio playback
// stream with explicit buffer attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "model/Bytes.h"

namespace kavro::platform {

using AudioStatus = int32_t;
inline constexpr AudioStatus audioNoError = 0;

// Interleaved signed 16-bit linear PCM, one frame per packet.
struct AudioOutputStreamDescription {
    double sampleRate = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    // The buffers the caller will allocate, so the output can size its own buffering for them.
    uint32_t bufferBytes = 0;
    uint32_t bufferCount = 0;
};

struct AudioOutputBuffer {
    explicit AudioOutputBuffer(uint32_t capacity) : data(capacity) {}
    Bytes data;  // its size is the capacity
    uint32_t byteSize = 0;
};

class AudioOutputQueue {
  public:
    virtual ~AudioOutputQueue() = default;

    virtual AudioStatus allocateBuffer(uint32_t capacity, std::shared_ptr<AudioOutputBuffer>& buffer) = 0;
    virtual AudioStatus setVolume(float volume) = 0;
    // Plays byteSize bytes of the buffer after everything enqueued before it.
    virtual AudioStatus enqueueBuffer(const std::shared_ptr<AudioOutputBuffer>& buffer) = 0;
    // Readies the output with what is enqueued; framesPrepared says how much that is.
    virtual AudioStatus prime(uint32_t& framesPrepared) = 0;
    virtual AudioStatus start() = 0;
    // Immediate: playback ends at once, what is enqueued is discarded.
    virtual AudioStatus stop() = 0;
    virtual AudioStatus reset() = 0;
    // Immediate; no buffer comes back afterwards.
    virtual AudioStatus dispose() = 0;
    virtual AudioStatus isRunning(uint32_t& running) = 0;
};

class AudioOutput {
  public:
    // A consumed buffer, called on the output's own thread.
    using BufferReturnHandler = std::function<void(const std::shared_ptr<AudioOutputQueue>& queue,
                                                   const std::shared_ptr<AudioOutputBuffer>& buffer)>;

    virtual ~AudioOutput() = default;
    virtual AudioStatus newOutput(const AudioOutputStreamDescription& description,
                                  BufferReturnHandler handler, std::shared_ptr<AudioOutputQueue>& queue) = 0;
};

}  // namespace kavro::platform
