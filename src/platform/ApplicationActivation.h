// The running desktop application's presence in the user's session: it
// answers activation requests while it runs, and a second start asks it to
// bring its window forward instead of running twice. The Linux
// implementation owns the desktop entry's id as a name on the session bus
// (DBusApplicationActivation). Thread-safe; handlers run on a watcher thread
// and hand their work on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/Observable.h"
#include "platform/DesktopEntry.h"

namespace kavro::platform {

// What a launcher gives a start so that the window it brings up may take the focus: the X11 start-up
// notification id (its "_TIME<server time>" ending dates the person's action) and the Wayland
// xdg-activation token. Either may be empty.
struct ActivationData {
    std::string startupID;
    std::string activationToken;
    bool empty() const { return startupID.empty() && activationToken.empty(); }
    bool operator==(const ActivationData&) const = default;
};

struct ActivationRequest {
    // The asking process, when the bus tells; 0 otherwise.
    int32_t senderPID = 0;
    // What the asking start was given ("desktop-startup-id" and "activation-token" of the request).
    ActivationData data;
    bool operator==(const ActivationRequest&) const = default;
};

class ApplicationActivation {
  public:
    virtual ~ApplicationActivation() = default;
    // Answers requests until the subscription ends.
    [[nodiscard]] virtual Subscription serve(std::function<void(const ActivationRequest&)> handler) = 0;
    // Asks the running application, which must be the process `pid`, to show its window, handing it this
    // start's activation data; true when it accepted the request.
    virtual bool activate(int32_t pid, const ActivationData& data) = 0;
};

}  // namespace kavro::platform
