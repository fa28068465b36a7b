// The parts a composition root built, for the tests that check its wiring: the
// root hands out only what the desktop interface plugs into, and a test looks
// further in through this.
#pragma once

#include <memory>

#include "session/AppEnvironment.h"

namespace kavro {

class AppEnvironmentInspector {
  public:
    explicit AppEnvironmentInspector(AppEnvironment& environment) : environment_(environment) {}

    const PeerIdentity& localIdentity() const { return environment_.localIdentity_; }
    const std::shared_ptr<SessionController>& sessionController() const {
        return environment_.sessionController_;
    }
    const std::shared_ptr<DiscoveryController>& discoveryController() const {
        return environment_.discoveryController_;
    }
    const std::shared_ptr<SessionPipelineCoordinator>& pipelineCoordinator() const {
        return environment_.pipelineCoordinator_;
    }
    const std::shared_ptr<ControlledInputSessionController>& controlledInputSessionController() const {
        return environment_.controlledInputSessionController_;
    }
    const std::shared_ptr<AudioSessionController>& audioSessionController() const {
        return environment_.audioSessionController_;
    }
    DiagnosticsController& diagnosticsController() const { return *environment_.diagnosticsController_; }
    // Mode ui only; null elsewhere.
    const std::shared_ptr<SystemLifecycleController>& systemLifecycleController() const {
        return environment_.lifecycle_.controller;
    }
    const std::shared_ptr<PermissionOnboarding>& permissionOnboarding() const {
        return environment_.permissionOnboarding_;
    }
    const std::shared_ptr<USBAttachWatch>& usbAttachWatch() const { return environment_.usbAttachWatch_; }

  private:
    AppEnvironment& environment_;
};

inline AppEnvironmentInspector inspect(const std::shared_ptr<AppEnvironment>& environment) {
    return AppEnvironmentInspector(*environment);
}

}  // namespace kavro
