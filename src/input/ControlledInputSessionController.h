// The input channel of the controlled machine, one session at a time: starts
// the TCP input server on the link address for the expected peer and the
// injector for the session's generation, passes the server's records straight
// to the injector (on the server's queue), and follows the server's events on
// the main thread: whether a client is connected and has said hello, releasing
// what the injector holds when a connection is replaced or lost, whether this
// process may post input, and what the runtime store shows (input channel,
// input state, permission, message). Created once per pipeline process by the
// composition root; main thread only. Server events reach it through a
// forwarder that holds it weakly, one main-thread task per event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "base/Observable.h"
#include "input/InputInjector.h"
#include "input/InputServerService.h"
#include "platform/PermissionProbes.h"
#include "runtime/RuntimeStore.h"

namespace kavro {

class ControlledInputSessionController;

// The file-transfer controller's part: the peer pressed Control+V here.
class InjectedPasteTarget {
  public:
    virtual ~InjectedPasteTarget() = default;
    virtual void handleInjectedPaste() = 0;
};

// The drag-and-drop controller's part: the peer pressed Escape, acknowledging a file drag.
class EscapeAcknowledgementTarget {
  public:
    virtual ~EscapeAcknowledgementTarget() = default;
    virtual void handleControllerEscapeAcknowledgement() = 0;
};

class ControlledInputEventForwarder {
  public:
    std::weak_ptr<ControlledInputSessionController> target;
};

class ControlledInputSessionController
    : public std::enable_shared_from_this<ControlledInputSessionController> {
  public:
    static constexpr double readinessIntervalSeconds = 1.0;
    static constexpr double retryWarningIntervalSeconds = 10.0;
    // A message containing the marker is replaced by the ready message once input can be posted.
    static constexpr const char* permissionMessageMarker = "Input control permission";
    // The peer as a person reads it (PeerSnapshot::label).
    static std::string permissionRequiredMessage(const std::string& peer) {
        return "Input control permission is required for " + peer +
               " to control this computer: Kavro needs the X display with its XTEST and XInputExtension "
               "extensions.";
    }
    static constexpr const char* permissionMissingMessage =
        "Start Kavro in an X11 session whose X server offers the XTEST and XInputExtension extensions.";
    // Where the desktop grants input control in its own dialog (a Wayland desktop's portal).
    static std::string dialogPermissionRequiredMessage(const std::string& peer) {
        return "Input control permission is required for " + peer +
               " to control this computer: allow remote interaction in the desktop's screen sharing dialog.";
    }
    static constexpr const char* dialogPermissionMissingMessage =
        "Turn on \"Allow remote interaction\" in the desktop's screen sharing dialog (Kavro's permission "
        "card opens it).";
    static std::string readyMessage(const std::string& peer) {
        return "Keyboard and mouse control from " + peer + " is ready.";
    }

    struct Services {
        // Default: the TCP input server.
        std::shared_ptr<InputServer> server;
        // Default: an injector of the session's mode posting to `poster`.
        std::shared_ptr<InputInjector> injector;
        std::shared_ptr<platform::InputEventPoster> poster;
        // Whether this process may post input (normal mode).
        std::shared_ptr<const platform::PermissionProbes> permissionProbes;
        // The login-window helper's keys go through it first (loginWindow mode).
        std::shared_ptr<LoginWindowInputBridge> loginWindowBridge;
        // The login-window helper's pointer, wheel and refused keys (loginWindow mode).
        std::shared_ptr<LoginWindowEventPoster> loginWindowPoster;
    };

    static std::shared_ptr<ControlledInputSessionController> create(std::weak_ptr<RuntimeStore> runtimeStore,
                                                                    bool loginWindowMode, Services services);
    ControlledInputSessionController(const ControlledInputSessionController&) = delete;
    ControlledInputSessionController& operator=(const ControlledInputSessionController&) = delete;

    // The peer's Control+V pulls the cached file offer; its Escape acknowledges a file drag.
    void attachFileTransferController(std::weak_ptr<InjectedPasteTarget> controller);
    void attachDragDropController(std::weak_ptr<EscapeAcknowledgementTarget> controller);

    // Ends a running session first; nothing more unless both addresses are in 10.*.
    void start(const std::string& localIPAddress, const std::string& peerIPAddress, uint16_t port,
               SessionGeneration generation);
    void stop(const std::string& reason, bool publishState);

    void handleServerEvent(const InputServerEvent& event, SessionGeneration generation);

    InputInjectionMode injectionMode() const { return injectionMode_; }
    std::optional<SessionGeneration> activeGeneration() const { return activeGeneration_; }
    const std::optional<std::string>& activePeerIPAddress() const { return activePeerIPAddress_; }
    bool serverStarted() const { return serverStarted_; }
    bool clientAccepted() const { return clientAccepted_; }
    bool helloReceived() const { return helloReceived_; }
    const std::shared_ptr<InputServer>& server() const { return server_; }
    const std::shared_ptr<InputInjector>& injector() const { return injector_; }

  private:
    ControlledInputSessionController(std::weak_ptr<RuntimeStore> runtimeStore, bool loginWindowMode,
                                     Services services);

    bool isTrusted() const;
    bool grantedInDialog() const;
    // The runtime store, when it still shows this controlled session.
    std::shared_ptr<RuntimeStore> currentStore(SessionGeneration generation) const;
    void checkAccessibility(SessionGeneration generation);
    void refreshInputReadiness(SessionGeneration generation);
    void publishInputState(ChannelState channel, InputState input);
    void setPermission(PermissionState state);
    void setMessage(const std::string& message);
    std::string peerLabel() const;

    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<InputServer> server_;
    std::shared_ptr<InputInjector> injector_;
    InputInjectionMode injectionMode_;
    std::shared_ptr<const platform::PermissionProbes> permissionProbes_;
    std::shared_ptr<ControlledInputEventForwarder> forwarder_;
    std::optional<SessionGeneration> activeGeneration_;
    std::optional<std::string> activePeerIPAddress_;
    TimerHandle permissionTimer_;
    // A desktop that grants in its dialog says when the person answered: readiness follows at once.
    Subscription grantSubscription_;
    bool permissionRequestedThisLaunch_ = false;
    bool clientAccepted_ = false;
    bool helloReceived_ = false;
    bool serverStarted_ = false;
    std::weak_ptr<InjectedPasteTarget> fileTransferController_;
    std::weak_ptr<EscapeAcknowledgementTarget> dragDropController_;
};

}  // namespace kavro
