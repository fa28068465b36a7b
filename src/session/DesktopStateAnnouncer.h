// What the controlled side tells its controller after a control request:
// whether its desktop is locked, and a short health report of its side, sent
// at once and twice more while the session and its peer stay the same. Owned
// by the session controller; main thread only. Its timers hold it weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/PeerIdentity.h"
#include "model/SessionState.h"
#include "runtime/RuntimeStore.h"
#include "session/SessionContext.h"

namespace kavro {

class DesktopStateAnnouncer : public std::enable_shared_from_this<DesktopStateAnnouncer> {
  public:
    static constexpr int attempts = 3;

    explicit DesktopStateAnnouncer(SessionContext context) : context_(std::move(context)) {}

    // Only while this side is controlled in `generation` and the peer is on the link; replaces a running
    // schedule.
    void announce(const std::string& peerIPAddress, SessionGeneration generation, const std::string& reason);
    void cancel();

    DiscoveryControlMessage makeRemoteHealthMessage(bool locked, const std::string& processRole) const;

  private:
    void transmit(const std::string& peerIPAddress, bool locked, const std::string& processRole,
                  const std::string& reason, int attempt);
    void runSchedule(SessionGeneration generation, const std::string& peerIPAddress, bool locked,
                     const std::string& processRole, const std::string& reason, size_t step);

    SessionContext context_;
    std::optional<TimerHandle> pendingTask_;
};

}  // namespace kavro
