// Sound output on a PulseAudio playback stream (also served by PipeWire's
// PulseAudio server) to the default sink. The stream's buffer attributes are
// explicit: the server holds at most every allocated buffer (maxlength), aims
// at four buffers of total latency so the sink's own buffer stays near one
// buffer (tlength with latency adjustment), asks for data one buffer at a time
// (minreq) and resumes after an underrun as soon as one buffer is there
// (prebuf). The stream starts corked; start() uncorks it. A buffer counts as
// consumed, and is handed back, once the server's read position has passed
// its end; the position is asked for every 10 ms while buffers are out.
// Statuses are PulseAudio error codes (PA_ERR_*). Each queue has its own
// connection; dispose() must come before the last reference goes and never
// from the buffer-return handler.
#pragma once

#include "platform/AudioOutput.h"

namespace kavro::platform {

class PulseAudioOutput final : public AudioOutput {
  public:
    AudioStatus newOutput(const AudioOutputStreamDescription& description, BufferReturnHandler handler,
                          std::shared_ptr<AudioOutputQueue>& queue) override;
};

}  // namespace kavro::platform
