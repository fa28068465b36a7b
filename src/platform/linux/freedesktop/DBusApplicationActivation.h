// Application activation on the user's session bus: while serving, the
// desktop application owns the desktop entry's id as a bus name (queued
// behind an owner that is still ending) and answers the Activate method of
// org.freedesktop.Application on the path made from that id, taking the
// start-up id and activation token of its platform data; activate() asks the
// owner to come forward with those of this start, and only when the bus names
// the expected process as the owner. Requests are served on the connection's
// own thread; an activation waits at most the call time limit. Thread-safe.
#pragma once

#include <string>

#include "platform/ApplicationActivation.h"

namespace kavro::platform {

class DBusApplicationActivation final : public ApplicationActivation {
  public:
    // An empty address means the session bus of the user.
    explicit DBusApplicationActivation(std::string busAddress = {}, double callTimeoutSeconds = 5.0);

    Subscription serve(std::function<void(const ActivationRequest&)> handler) override;
    bool activate(int32_t pid, const ActivationData& data) override;

  private:
    struct Server;

    std::string busAddress_;
    double callTimeoutSeconds_;
};

}  // namespace kavro::platform
