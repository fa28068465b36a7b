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
    int threads = 4;  // slice threads; 0 lets x264 choose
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
