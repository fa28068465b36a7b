// The H.264 compression engine on libx264: NV12 input (full or video range),
// High profile, no frame delay and no reordering, average bit rate, BT.709 in
// the VUI. Output is length-prefixed NAL units with the parameter sets kept
// apart, delivered to the callback inside encodeFrame.
#pragma once

#include <string>

#include "platform/H264Compression.h"

namespace kavro::platform {

// How hard x264 works. The default is the fastest setting measured to keep High
// profile at zero latency; the benchmarks compare the others.
struct X264Tuning {
    std::string preset = "ultrafast";
    bool transform8x8 = true;  // what makes ultrafast's stream High rather than Constrained Baseline
    bool cabac = false;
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
