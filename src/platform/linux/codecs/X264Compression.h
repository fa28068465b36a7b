// The H.264 compression engine on libx264: NV12 input (full or video range),
// High profile, no frame delay and no reordering, average bit rate, BT.709 in
// the VUI. Output is length-prefixed NAL units with the parameter sets kept
// apart, delivered to the callback inside encodeFrame.
#pragma once

#include <optional>
#include <string>

#include "platform/H264Compression.h"

namespace kavro::platform {

// How hard x264 works. The default is the fastest setting measured to keep High
// profile at zero latency; the benchmarks compare the others.
struct X264Tuning {
    std::string preset = "ultrafast";
    // Unset keeps the preset's choice. The 8x8 transform is what makes ultrafast's
    // stream High profile rather than Constrained Baseline.
    std::optional<bool> transform8x8 = true;
    std::optional<bool> cabac;
    // Slice threads, one slice each, so a key frame's work spreads over the cores on
    // both ends (at most one per eight macroblock rows); 0 lets x264 choose. Past four,
    // waking the threads costs a 1080p frame more than the extra slices save.
    int threads = defaultSliceThreads();
    // The rate control's buffer in frames at the expected frame rate; none: half a second.
    // About one frame keeps a key frame near the size of the others, which is what
    // makes it slow to encode, send and decode; its quality is made up by the frames after.
    std::optional<double> vbvBufferFrames = 1.0;
    // Key frames' quantiser against the other frames' (x264's ip_factor); none keeps the preset's.
    std::optional<double> keyFrameQuantiserFactor;

    // The cores of this machine, at most 4.
    static int defaultSliceThreads();
    // The cores of this machine, at most 8, for comparison.
    static int sliceThreadsPerCore();
    // Four slices and a half-second buffer, for comparison.
    static X264Tuning earlier();
};

class X264CompressionFactory final : public H264CompressionFactory {
  public:
    explicit X264CompressionFactory(X264Tuning tuning = {}) : tuning_(std::move(tuning)) {}
    H264SessionCreation createSession(const H264SessionRequest& request,
                                      H264OutputCallback callback) override;

  private:
    X264Tuning tuning_;
};

}  // namespace kavro::platform
