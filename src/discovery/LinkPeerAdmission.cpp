#include "discovery/LinkPeerAdmission.h"

namespace kavro {

void LinkPeerAdmission::setListedAddresses(const std::vector<std::string>& addresses, double now) {
    std::set<std::string> listed(addresses.begin(), addresses.end());
    std::lock_guard lock(mutex_);
    for (const auto& address : listed_) {
        if (!listed.count(address)) delistedAt_[address] = now;
    }
    for (auto it = delistedAt_.begin(); it != delistedAt_.end();) {
        if (listed.count(it->first) || now - it->second > graceSeconds) {
            it = delistedAt_.erase(it);
        } else {
            ++it;
        }
    }
    listed_ = std::move(listed);
}

void LinkPeerAdmission::setSessionPeer(std::optional<SessionPeer> peer) {
    std::lock_guard lock(mutex_);
    sessionPeer_ = std::move(peer);
}

bool LinkPeerAdmission::isListedOrRecent(const std::string& address, double now) const {
    if (listed_.count(address)) return true;
    const auto delisted = delistedAt_.find(address);
    return delisted != delistedAt_.end() && now - delisted->second <= graceSeconds;
}

bool LinkPeerAdmission::isKnownAddress(const std::string& address, double now) const {
    std::lock_guard lock(mutex_);
    return isListedOrRecent(address, now) || (sessionPeer_ && sessionPeer_->ipAddress == address);
}

bool LinkPeerAdmission::admits(const std::string& address, const std::string& identityID, double now) const {
    std::lock_guard lock(mutex_);
    return isListedOrRecent(address, now) ||
           (sessionPeer_ && sessionPeer_->ipAddress == address && sessionPeer_->id == identityID);
}

}  // namespace kavro
