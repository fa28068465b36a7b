// Which video-visibility and video-quality messages the control listener
// accepts and delivers: only the active peer's, never an older sequence, a
// repeated visibility report acknowledged but not delivered again, and a
// recent report from before the peer became active taken as its baseline.
// Not locked: the control service holds its visibility lock around every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kavro {

class VideoVisibilityGate {
  public:
    struct VisibilityObservation {
        uint64_t viewSequence = 0;
        bool hidden = false;
        double observedUptime = 0;

        bool operator==(const VisibilityObservation&) const = default;
    };

    enum class Outcome { rejected, duplicate, delivered };

    // What the change of active peer took over; none without a baseline.
    struct Baseline {
        uint64_t viewSequence = 0;
        bool hidden = false;
        double ageSeconds = 0;
    };

    static constexpr double observationAgeSeconds = 5.0;

    Outcome recordVisibilityReport(const std::string& address, uint64_t viewSequence, bool hidden,
                                   double now);
    bool acceptQualitySequence(const std::string& address, uint64_t sequence);
    std::optional<Baseline> setActivePeer(const std::optional<std::string>& address, double now);

    const std::optional<std::string>& activePeer() const { return activeVisibilityPeerIPAddress_; }
    uint64_t lastViewSequence() const { return lastVisibilityViewSequence_; }
    std::optional<bool> lastHidden() const { return lastVisibilityHidden_; }
    std::optional<VisibilityObservation> observation(const std::string& address) const;

  private:
    std::optional<std::string> activeVisibilityPeerIPAddress_;
    uint64_t lastVisibilityViewSequence_ = 0;
    std::optional<bool> lastVisibilityHidden_;
    std::map<std::string, VisibilityObservation> lastObservedVisibilityByPeer_;
    std::map<std::string, uint64_t> lastQualitySequenceByPeer_;
};

}  // namespace kavro
