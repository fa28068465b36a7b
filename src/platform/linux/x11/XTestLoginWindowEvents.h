// The login window's event system on Linux: XTest requests on a connection of
// its own to the greeter's X display, authorised with the greeter server's
// own cookie. The display is the one of logind's active greeter session on
// seat0 (an X11 greeter; a Wayland greeter cannot be reached this way); its X
// server is the process that listens on the display's socket, and the
// authority is the file that server was started with ("-auth"). Only a server
// run by root or by the greeter's user is trusted, and only an authority file
// owned by one of them is read (never through a symbolic link). That server
// process is the login window's target. One caller at a time (the bridge's
// lock); target() may be asked meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/LoginWindowEvents.h"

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
// The local X server of display (":N" or ":N.S") and its authority file; the
// server must run as root or as trustedUID.
std::optional<GreeterDisplay> locateXServer(const std::string& display, std::optional<uid_t> trustedUID,
                                            std::string& error);

struct XAuthorityEntry {
    uint16_t family = 0;
    std::string address;
    std::string number;  // the display number as text; empty for any
    std::string name;    // "MIT-MAGIC-COOKIE-1"
    std::string data;

    bool operator==(const XAuthorityEntry&) const = default;
};

// The entries of an X authority file; a truncated entry ends the list.
std::vector<XAuthorityEntry> parseXAuthority(const std::string& bytes);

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
