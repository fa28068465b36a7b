// The login window's event system on Linux: XTest requests on a connection of
// its own to the greeter's X display, authorised with the greeter's cookie.
// The display is the one of logind's active greeter session on seat0 (an X11
// greeter; a Wayland greeter cannot be reached this way); its X server is the
// listener behind the display's path socket, run by root or by the greeter's
// account, and the connection is made to that socket, never by the display's
// name. The authority is what the session's leader was given, else the file
// that server was started with ("-auth"), read as LocalXServer.h says. That
// server process is the login window's target. One caller at a time (the
// bridge's lock); target() may be asked meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/LoginWindowEvents.h"
#include "platform/linux/system/LocalXServer.h"

struct xcb_connection_t;

namespace kavro::platform {

struct GreeterDisplay {
    std::string display;        // ":0"
    std::string authorityPath;  // empty: the server asks for none
    uid_t serverUID = 0;
    pid_t serverPID = 0;  // 0: not known

    bool operator==(const GreeterDisplay&) const = default;
};

// Finds the greeter's display, or says why there is none.
using GreeterDisplayLocator = std::function<std::optional<GreeterDisplay>(std::string& error)>;

// logind's active session on seat0 when it is an X11 greeter.
std::optional<GreeterDisplay> locateGreeterDisplay(std::string& error);
// The local X server of display (":N" or ":N.S") and its "-auth" file; the
// server must run as root or as trustedUID.
std::optional<GreeterDisplay> locateXServer(const std::string& display, std::optional<uid_t> trustedUID,
                                            std::string& error);

class XTestLoginWindowEvents final : public LoginWindowEventSystem {
  public:
    explicit XTestLoginWindowEvents(GreeterDisplayLocator locator = locateGreeterDisplay);
    ~XTestLoginWindowEvents() override;
    XTestLoginWindowEvents(const XTestLoginWindowEvents&) = delete;
    XTestLoginWindowEvents& operator=(const XTestLoginWindowEvents&) = delete;

    LoginWindowEventResult open() override;
    void close() override;
    LoginWindowEventResult post(const LoginWindowEvent& event) override;
    std::string identityText() override;
    LoginWindowTarget target() override;

  private:
    // False with the X error code in the context when the server refused it.
    bool fakeInput(uint8_t type, uint8_t detail, int16_t x, int16_t y, std::string& context);
    std::optional<bool> capsLockOn();
    void disconnect();

    const GreeterDisplayLocator locator_;
    std::mutex lock_;
    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
    std::string display_;
    std::string authorityPath_;
    // Apart from lock_, which a post holds while the server answers.
    std::mutex targetLock_;
    LoginWindowTarget target_;
};

}  // namespace kavro::platform
