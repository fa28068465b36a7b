#include "video_send/DisplayTopologyWatch.h"

#include <string>

#include "runtime/Logger.h"

namespace kavro {

namespace {

std::string g(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

}  // namespace

void DisplayTopologyWatch::reset(std::optional<MacDisplayFingerprint> baseline) {
    baseline_ = std::move(baseline);
    forgetCandidate();
}

void DisplayTopologyWatch::forgetCandidate() {
    candidate_.reset();
    candidateCount_ = 0;
}

std::optional<MacDisplayFingerprint> DisplayTopologyWatch::sample(const MacDisplayFingerprint& sample,
                                                                  SessionGeneration generation) {
    if (sample.isEmpty()) {
        if (candidate_) {
            logMessage("WARN", "VIDEO][CAPTURE][TOPOLOGY",
                       "generation=" + g(generation) + " sample=empty candidate_count=" +
                           std::to_string(candidateCount_) + " action=ignore-transient");
        }
        forgetCandidate();
        return std::nullopt;
    }
    if (!baseline_) {
        baseline_ = sample;
        return std::nullopt;
    }
    if (sample == *baseline_) {
        if (candidate_) {
            logInfo("VIDEO][CAPTURE][TOPOLOGY",
                    "generation=" + g(generation) +
                        " baseline-restored candidate=" + candidate_->description() +
                        " samples=" + std::to_string(candidateCount_) + " action=ignore-transient");
        }
        forgetCandidate();
        return std::nullopt;
    }
    if (candidate_ && sample == *candidate_) {
        ++candidateCount_;
    } else {
        candidate_ = sample;
        candidateCount_ = 1;
    }
    logInfo("VIDEO][CAPTURE][TOPOLOGY", "generation=" + g(generation) + " old=" + baseline_->description() +
                                            " candidate=" + sample.description() + " stable_samples=" +
                                            std::to_string(candidateCount_) + "/4 action=wait");
    if (candidateCount_ < confirmationSamples) return std::nullopt;
    std::optional<MacDisplayFingerprint> old = baseline_;
    baseline_ = sample;
    forgetCandidate();
    return old;
}

}  // namespace kavro
