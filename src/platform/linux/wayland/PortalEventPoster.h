// Input events posted into a Wayland desktop through its RemoteDesktop portal,
// in the same portal session as the screen capture: the pointer moves to
// absolute places on the shared monitor's stream, buttons and keys go as the
// kernel's input codes (the key table's X codes less 8), the wheel in discrete
// steps. The desktop keeps the lock keys' state and tells nobody: the poster
// takes Caps Lock and Num Lock from the peer's key-state record (the first it
// is given) and follows them through what it presses itself, pressing a lock
// key when an event wants the other state. Until it has them it presses none:
// a guess would turn the desktop's own Num Lock off under the peer's digits.
// The main display is the shared monitor. Not thread-safe: its one owner calls
// it from one thread at a time (the injector's queue); the portal queues the
// calls in order.
#pragma once

#include <memory>
#include <optional>

#include "platform/InputEventPoster.h"
#include "platform/linux/wayland/DesktopPortalSession.h"

namespace kavro::platform {

class PortalEventPoster final : public InputEventPoster {
  public:
    // What GNOME and KDE use unless the person changed it.
    static constexpr double defaultDoubleClickIntervalSeconds = 0.4;

    explicit PortalEventPoster(std::shared_ptr<DesktopPortalSession> portal);

    bool isTrusted() override;
    bool isCapsLockOn() override { return capsLockOn_.value_or(false); }
    void adoptPeerLockStates(bool capsLockOn, bool numLockOn) override;
    double doubleClickIntervalSeconds() override { return defaultDoubleClickIntervalSeconds; }
    MainDisplayFrame mainDisplayFrame() override;
    bool post(const InputEvent& event) override;

  private:
    bool moveTo(Point location);
    bool tapKey(uint32_t evdevKeyCode);

    const std::shared_ptr<DesktopPortalSession> portal_;
    // The desktop's lock keys as far as this poster knows them; none until the peer said.
    std::optional<bool> capsLockOn_;
    std::optional<bool> numLockOn_;
};

}  // namespace kavro::platform
