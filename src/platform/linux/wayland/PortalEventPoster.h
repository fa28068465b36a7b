// Input events posted into a Wayland desktop through its RemoteDesktop portal,
// in the same portal session as the screen capture: the pointer moves to
// absolute places on the shared monitor's stream, buttons and keys go as the
// kernel's input codes (the key table's X codes less 8), the wheel in discrete
// steps. The desktop keeps the lock keys' state and tells nobody: the poster
// keeps its own account of Caps Lock and Num Lock from what it pressed, and
// presses the key when an event wants the other state. The main display is the
// shared monitor. Not thread-safe: its one owner calls it from one thread at a
// time (the injector's queue); the portal queues the calls in order.
#pragma once

#include <memory>

#include "platform/InputEventPoster.h"
#include "platform/linux/wayland/DesktopPortalSession.h"

namespace kavro::platform {

class PortalEventPoster final : public InputEventPoster {
  public:
    // What GNOME and KDE use unless the person changed it.
    static constexpr double defaultDoubleClickIntervalSeconds = 0.4;

    explicit PortalEventPoster(std::shared_ptr<DesktopPortalSession> portal);

    bool isTrusted() override;
    bool isCapsLockOn() override { return capsLockOn_; }
    double doubleClickIntervalSeconds() override { return defaultDoubleClickIntervalSeconds; }
    MainDisplayFrame mainDisplayFrame() override;
    bool post(const InputEvent& event) override;

  private:
    bool moveTo(Point location);
    bool tapKey(uint32_t evdevKeyCode);

    const std::shared_ptr<DesktopPortalSession> portal_;
    bool capsLockOn_ = false;
    bool numLockOn_ = false;
};

}  // namespace kavro::platform
