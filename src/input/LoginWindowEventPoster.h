// The login window's poster: the login-window helper's pointer moves, buttons,
// wheel and the keys its key bridge refused go into the login window through
// a bridge (and connection) of their own. The main display and the
// double-click interval are the desktop's as this process sees it (the
// helper's display is the greeter's, the one its capture shows). post runs on
// the injector's login-window post queue, everything else on the injector's
// queue; only a search for the target waits for a post in progress.
#pragma once

#include <memory>

#include "input/LoginWindowInputBridge.h"
#include "platform/InputEventPoster.h"
#include "platform/LoginWindowEvents.h"
#include "platform/ProcessTable.h"

namespace kavro {

class LoginWindowEventPoster final : public platform::InputEventPoster {
  public:
    // What an X desktop assumes without a settings manager.
    static constexpr double defaultDoubleClickIntervalSeconds = 0.4;

    // desktop: where the main display is read (null: none); processes: whether the target still lives.
    LoginWindowEventPoster(std::shared_ptr<platform::LoginWindowEventSystem> system,
                           std::shared_ptr<platform::InputEventPoster> desktop,
                           std::shared_ptr<const platform::ProcessTable> processes);

    bool isTrusted() override { return true; }
    // The login window starts every session with Caps Lock off.
    bool isCapsLockOn() override { return false; }
    double doubleClickIntervalSeconds() override;
    platform::MainDisplayFrame mainDisplayFrame() override;
    bool post(const platform::InputEvent& event) override;

    // The target reached before while its process lives; none otherwise.
    std::optional<platform::LoginWindowTarget> liveTarget();
    // Opens the connection anew; pid 0 when nothing was reached (lastErrorText says why).
    platform::LoginWindowTarget searchTarget();
    // The text of the bridge's last operation.
    std::string lastErrorText() { return bridge_.lastErrorText(); }

  private:
    LoginWindowInputBridge bridge_;
    const std::shared_ptr<platform::InputEventPoster> desktop_;
    const std::shared_ptr<const platform::ProcessTable> processes_;
};

}  // namespace kavro
