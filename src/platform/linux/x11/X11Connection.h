// One connection to the X server named by $DISPLAY. Xlib's thread support and
// a non-fatal error handler are installed once per process before the first
// connection; a connection whose server went away is marked broken and the
// loss reported (X11DisplayLoss) instead of ending the process. Root connects
// only to the server behind the display's path socket, run by root or the
// greeter's account, with the cookie of its authority (XAUTHORITY, else the
// server's own) read as LocalXServer.h says. Not thread-safe: each owner
// guards its own connection.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace kavro::platform {

class X11Connection {
  public:
    // Null with a reason when $DISPLAY is unset or the server does not answer.
    static std::unique_ptr<X11Connection> open(std::string& error);
    // A display opened by a library of its own (Qt's) survives its server as
    // ours do, reporting the loss; the process's I/O error handler is ours
    // again afterwards, whatever that library installed.
    static void surviveServerLoss(Display* display);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    bool isBroken() const { return broken_->load(); }

    // Selects these XInput2 raw event types on the root window for all master devices; false
    // (nothing selected) when the server has no XInput 2.2. `opcode` is the extension's.
    bool selectRawEvents(std::initializer_list<int> types, int& opcode);
    // Takes the next queued event: an XInput2 raw event of the extension as it is, any other event
    // as type 0; none when nothing is queued.
    struct RawEvent {
        int type = 0;
        int detail = 0;
        int sourceID = 0;
    };
    std::optional<RawEvent> nextRawEvent(int opcode);

    // Runs a request that may fail with a protocol error; true when none was reported.
    template <typename Request>
    bool checked(Request&& request) {
        const uint64_t before = protocolErrorCount();
        request();
        XSync(display_, False);
        return protocolErrorCount() == before && !isBroken();
    }

  private:
    explicit X11Connection(Display* display);
    static uint64_t protocolErrorCount();

    Display* display_;
    std::shared_ptr<std::atomic<bool>> broken_;
};

// Keeps one connection and opens it again after the server went away.
class X11ConnectionHolder {
  public:
    // The live connection, or null (with the reason) when none can be opened.
    X11Connection* get(std::string& error);
    void reset() { connection_.reset(); }

  private:
    std::unique_ptr<X11Connection> connection_;
};

}  // namespace kavro::platform
