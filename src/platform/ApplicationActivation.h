// The running desktop application's presence in the user's session: it
// answers activation requests while it runs, and a second start asks it to
// bring its window forward instead of running twice. The Linux
// implementation owns the desktop entry's id as a name on the session bus
// (DBusApplicationActivation). Thread-safe; handlers run on a watcher thread
// and hand their work on.
#pragma once

#include <cstdint>
#include <functional>

#include "base/Observable.h"
#include "platform/DesktopEntry.h"

namespace kavro::platform {

struct ActivationRequest {
    // The asking process, when the bus tells; 0 otherwise.
    int32_t senderPID = 0;
    bool operator==(const ActivationRequest&) const = default;
};

class ApplicationActivation {
  public:
    virtual ~ApplicationActivation() = default;
    // Answers requests until the subscription ends.
    [[nodiscard]] virtual Subscription serve(std::function<void(const ActivationRequest&)> handler) = 0;
    // Asks the running application, which must be the process `pid`, to show its window; true when it
    // accepted the request.
    virtual bool activate(int32_t pid) = 0;
};

}  // namespace kavro::platform
