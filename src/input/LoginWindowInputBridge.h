// Posts key, pointer and wheel events straight into the login window's event
// system while the machine shows its login window, and keeps the status and
// text of the last operation for the caller's log lines. The login-window
// helper has two, each on a connection of its own: the keys' (the injector's
// queue) and the pointer's (its post queue), so a stalled pointer post never
// holds a key. Every call takes one recursive lock, so calls never overlap. A
// modifier key goes as a flags change; a connection found broken is opened
// again by the next post.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/LoginWindowEvents.h"

namespace kavro {

class LoginWindowInputBridge {
  public:
    explicit LoginWindowInputBridge(std::shared_ptr<platform::LoginWindowEventSystem> system);

    // True at once when open (nothing recorded then).
    bool openConnection();
    void closeConnection();
    bool isConnectionOpen();
    int32_t lastStatus();
    // "<operation> <status name> status=0x%08x <context>", or "-" before anything was recorded.
    std::string lastErrorText();

    // Positions are global display coordinates, truncated to signed 16 bits.
    bool postMouseMoveX(double x, double y, uint32_t buttonMask, uint32_t flags);
    bool postMouseButton(int button, bool down, double x, double y, uint32_t flags);
    // lines: notches, positive away from the user; the caller bounds them.
    bool postScrollWheel(int32_t lines, uint32_t flags);
    // keyCode: the key table's vocabulary. Modifier keys (Caps Lock among
    // them) go as flags changes with the global flags.
    bool postKeyboardKeyCode(uint16_t keyCode, bool down, uint32_t flags);

    static bool isModifierKeyCode(uint16_t keyCode);
    static std::string statusName(int32_t status);
    std::string consoleIdentityText();
    // What the connection reached; never waits for a post in progress.
    platform::LoginWindowTarget target();

  private:
    bool ensureConnection();
    bool postEventType(const platform::LoginWindowEvent& event, const std::string& operation);
    void recordStatus(int32_t status, const std::string& operation, const std::string& context);

    const std::shared_ptr<platform::LoginWindowEventSystem> system_;
    std::recursive_mutex lock_;
    bool open_ = false;
    int32_t lastStatus_ = platform::loginWindowStatusSuccess;
    std::optional<std::string> lastErrorText_;
};

}  // namespace kavro
