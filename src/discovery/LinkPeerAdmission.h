// Which hosts on the link may reach the session through the control channel:
// those that discovery lists now, those it listed within the grace (so a peer
// whose advertisements were lost for a moment, or that discovery dropped on an
// interface change, is not refused), and the session's own peer. Discovery
// writes its listings from its queue, the session controller names its peer on
// the main thread, and the control channel asks from its queues: thread-safe.
// Times are uptimes in seconds, from the caller's clock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavro {

class LinkPeerAdmission {
  public:
    // A few advertisement intervals beyond the 2.5 s expiry: a real peer that
    // lost some advertisements, or is heard again after an interface change,
    // is never refused, while a host that discovery stopped listing is shut
    // out soon after.
    static constexpr double graceSeconds = 5.0;

    struct SessionPeer {
        std::string id;
        std::string ipAddress;
    };

    // Discovery's whole list of addresses after a change; an address that leaves it starts its grace.
    void setListedAddresses(const std::vector<std::string>& addresses, double now);
    void setSessionPeer(std::optional<SessionPeer> peer);

    // Listed, listed within the grace, or the session peer's address.
    bool isKnownAddress(const std::string& address, double now) const;
    // Listed, listed within the grace, or the session peer by address and id.
    bool admits(const std::string& address, const std::string& identityID, double now) const;

  private:
    bool isListedOrRecent(const std::string& address, double now) const;

    mutable std::mutex mutex_;
    std::set<std::string> listed_;
    // When each address left the list; entries past the grace are dropped at the next change.
    std::map<std::string, double> delistedAt_;
    std::optional<SessionPeer> sessionPeer_;
};

}  // namespace kavro
