// Decides when the displays under a controlled video pipeline have really
// changed: a fingerprint that differs from the pipeline's baseline must come
// back four samples in a row; an empty sample or a return to the baseline
// ends the wait. Owned by the controlled video controller; main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "model/DisplayFingerprint.h"
#include "model/SessionState.h"

namespace kavro {

class DisplayTopologyWatch {
  public:
    static constexpr int64_t confirmationSamples = 4;

    // A new pipeline's displays, or none when no pipeline runs.
    void reset(std::optional<MacDisplayFingerprint> baseline);
    // The previous baseline when this sample confirms a change (it becomes the new baseline).
    std::optional<MacDisplayFingerprint> sample(const MacDisplayFingerprint& sample,
                                                SessionGeneration generation);

    const std::optional<MacDisplayFingerprint>& baseline() const { return baseline_; }

  private:
    void forgetCandidate();

    std::optional<MacDisplayFingerprint> baseline_;
    std::optional<MacDisplayFingerprint> candidate_;
    int64_t candidateCount_ = 0;
};

}  // namespace kavro
