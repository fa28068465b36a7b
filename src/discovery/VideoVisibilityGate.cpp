#include "discovery/VideoVisibilityGate.h"

#include <algorithm>

namespace kavro {

VideoVisibilityGate::Outcome VideoVisibilityGate::recordVisibilityReport(const std::string& address,
                                                                         uint64_t viewSequence, bool hidden,
                                                                         double now) {
    const bool foreign = activeVisibilityPeerIPAddress_ != address;
    const VisibilityObservation report{viewSequence, hidden, now};
    auto stored = lastObservedVisibilityByPeer_.find(address);
    if (stored == lastObservedVisibilityByPeer_.end()) {
        lastObservedVisibilityByPeer_.emplace(address, report);
    } else {
        VisibilityObservation& previous = stored->second;
        const bool stale = now - previous.observedUptime > observationAgeSeconds;
        if ((foreign && stale) || viewSequence > previous.viewSequence) {
            previous = report;
        } else if (viewSequence == previous.viewSequence) {
            if (hidden != previous.hidden) return Outcome::rejected;
            previous = report;
        }
    }

    if (foreign) return Outcome::rejected;
    if (viewSequence < lastVisibilityViewSequence_) return Outcome::rejected;
    if (viewSequence == lastVisibilityViewSequence_ && lastVisibilityHidden_) {
        return hidden == *lastVisibilityHidden_ ? Outcome::duplicate : Outcome::rejected;
    }
    lastVisibilityViewSequence_ = viewSequence;
    lastVisibilityHidden_ = hidden;
    return Outcome::delivered;
}

bool VideoVisibilityGate::acceptQualitySequence(const std::string& address, uint64_t sequence) {
    if (activeVisibilityPeerIPAddress_ != address || sequence == 0) return false;
    auto stored = lastQualitySequenceByPeer_.find(address);
    if (stored != lastQualitySequenceByPeer_.end() && stored->second > sequence) return false;
    lastQualitySequenceByPeer_[address] = sequence;
    return true;
}

std::optional<VideoVisibilityGate::Baseline> VideoVisibilityGate::setActivePeer(
    const std::optional<std::string>& address, double now) {
    if (!address) {
        if (activeVisibilityPeerIPAddress_) {
            lastVisibilityViewSequence_ = 0;
            lastVisibilityHidden_.reset();
        }
        activeVisibilityPeerIPAddress_.reset();
        return std::nullopt;
    }
    if (activeVisibilityPeerIPAddress_ == address) return std::nullopt;
    activeVisibilityPeerIPAddress_ = address;
    auto stored = lastObservedVisibilityByPeer_.find(*address);
    if (stored != lastObservedVisibilityByPeer_.end() &&
        now - stored->second.observedUptime <= observationAgeSeconds) {
        lastVisibilityViewSequence_ = stored->second.viewSequence;
        lastVisibilityHidden_ = stored->second.hidden;
        return Baseline{stored->second.viewSequence, stored->second.hidden,
                        std::max(now - stored->second.observedUptime, 0.0)};
    }
    lastVisibilityViewSequence_ = 0;
    lastVisibilityHidden_.reset();
    if (stored != lastObservedVisibilityByPeer_.end()) lastObservedVisibilityByPeer_.erase(stored);
    return std::nullopt;
}

std::optional<VideoVisibilityGate::VisibilityObservation> VideoVisibilityGate::observation(
    const std::string& address) const {
    auto stored = lastObservedVisibilityByPeer_.find(address);
    if (stored == lastObservedVisibilityByPeer_.end()) return std::nullopt;
    return stored->second;
}

}  // namespace kavro
