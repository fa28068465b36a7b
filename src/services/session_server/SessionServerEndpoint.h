// The session server's side of the service channel: who is admitted (a
// client of this same user running this installation's kavro), and how each
// call reaches the host on the main thread. Every connection remembers its
// peer's pid; connections and their ends are reported to the host, which
// keeps its own set of client pids. Requests that arrive after the host is
// gone are answered with the offline status. Refused connections are logged
// a few per window, as the root service's are.
#pragma once

#include <memory>

#include "platform/ServiceChannel.h"
#include "runtime/LineBurstLimit.h"
#include "services/session_server/KAVROSessionServerHost.h"
#include "usb_service/root/RootServerEndpoint.h"

namespace kavro {

class SessionServerEndpoint : public std::enable_shared_from_this<SessionServerEndpoint> {
  public:
    // `toMain` runs a task on the host's thread; the endpoint waits for the reply tasks.
    SessionServerEndpoint(std::weak_ptr<KAVROSessionServerHost> host, std::shared_ptr<Executor> main,
                          TrustedClientPolicy policy);

    platform::ServiceListener::Handlers handlers();

  private:
    platform::ServiceAnswer handle(const platform::ServicePeer& peer, const Json& message);
    // Runs the work on the main thread and waits for it; false when the main thread never ran it.
    bool onMainAndWait(std::function<void(KAVROSessionServerHost*)> work);
    void onMain(std::function<void(KAVROSessionServerHost&)> work);

    std::weak_ptr<KAVROSessionServerHost> host_;
    std::shared_ptr<Executor> main_;
    TrustedClientPolicy policy_;
    LineBurstLimit rejectedLines_{rejectedLinesPerWindow, rejectedLineWindowSeconds};
};

// Admits clients of this process's own user running the trusted executable.
TrustedClientPolicy sameUserClientPolicy(uint32_t uid);

inline constexpr const char* sessionServerUnavailableMessage = "Session Server unavailable";

}  // namespace kavro
