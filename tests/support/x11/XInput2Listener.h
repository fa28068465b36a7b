// A separate client of the X display named by DISPLAY that watches what
// reaches the server, as any other program would: key presses and releases
// (raw XInput2 events, whoever has the focus), button presses and releases and
// pointer motion on the root window with their root coordinates, the device
// each came from, the pointer position and the locked modifiers. Also a stand-in
// X settings manager. The X headers stay in the .cpp (their macros clash with
// GoogleTest's names).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro::test {

class XInput2Listener {
  public:
    struct Event {
        enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion };
        Kind kind = Kind::motion;
        int detail = 0;  // the X key code or button number
        int x = 0;       // root coordinates (button and motion events)
        int y = 0;
        std::string source;                          // the name of the device it came from
        std::chrono::steady_clock::time_point time;  // when this client read it

        // "key+38", "key-38", "button+1@300,400", "motion@100,200".
        std::string text() const;
    };

    XInput2Listener();
    ~XInput2Listener();
    XInput2Listener(const XInput2Listener&) = delete;
    XInput2Listener& operator=(const XInput2Listener&) = delete;

    bool isReady() const;
    // Reads until `count` key and button events (motion is kept, not counted) have arrived or
    // the time is up; returns what arrived since the last call.
    std::vector<Event> collect(size_t count, double seconds = 10);
    // The same as texts, without the motion entries unless asked for.
    std::vector<std::string> collectTexts(size_t count, bool withMotion = false, double seconds = 10);

    std::pair<int, int> pointer();
    bool capsLockLocked();
    bool numLockLocked();

  private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::vector<Event> pending_;
};

// Owns the X settings selection of screen 0 with this property content while it lives.
class XSettingsManagerStandIn {
  public:
    explicit XSettingsManagerStandIn(const std::vector<uint8_t>& settings);
    ~XSettingsManagerStandIn();
    XSettingsManagerStandIn(const XSettingsManagerStandIn&) = delete;
    XSettingsManagerStandIn& operator=(const XSettingsManagerStandIn&) = delete;

  private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace kavro::test
