// System audio capture on PulseAudio (also served by PipeWire's PulseAudio
// server): a record stream on the default sink's monitor source, at the rate
// and channel count asked for, in the sink's own sample kind when that is
// signed 16-bit or 32-bit float and in float otherwise, delivered in pieces of
// at most the configured length. When the server's default sink changes, the
// stream moves to the new sink's monitor. Each stream has its own connection.
#pragma once

#include "platform/SystemAudioCapture.h"

namespace kavro::platform {

class PulseAudioSystemCapture final : public SystemAudioCapture {
  public:
    Result<std::optional<std::string>> outputDevice() override;
    Result<std::shared_ptr<SystemAudioStream>> makeStream(const SystemAudioStreamConfiguration& configuration,
                                                          std::shared_ptr<Executor> sampleQueue,
                                                          SampleHandler sampleHandler,
                                                          StopHandler stopHandler) override;
};

}  // namespace kavro::platform
