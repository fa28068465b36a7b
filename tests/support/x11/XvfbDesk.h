// What a person sees of, and does at, a private Xvfb desk split into monitors:
// the monitors defined through XRandR, a root in one known colour with a
// visible cursor, the screen as Xvfb keeps it in its frame-buffer file
// (-fbdir, where the software cursor is drawn in; an image read through X
// leaves it out), and hands that move, type and watch through XTest on a
// client connection of their own. Free of Xlib's headers, whose macros break
// Qt's and GoogleTest's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/Geometry.h"

struct _XDisplay;

namespace kavro::test {

// Polls every `everySeconds` until done() or the time is up; the last answer. What a person sees
// changes a little later.
bool waitFor(const std::function<bool()>& done, double seconds = 10, double everySeconds = 0.005);
void pause(double seconds);

// The root window's colour on the desk.
inline constexpr uint32_t deskBackground = 0x336699;

struct DeskMonitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

// `xrandr --setmonitor` on the display (empty: DISPLAY's): the first monitor takes the server's
// output, the others none. False when xrandr fails.
bool defineDeskMonitor(const DeskMonitor& monitor, bool takesTheOutput, const std::string& display = {});

// Paints the root the desk's colour and gives it a visible cursor.
void paintRootAndShowCursor(_XDisplay* display);

// The server's screen as the XWD file Xvfb keeps: what is drawn, cursor included.
class FrameBuffer {
  public:
    explicit FrameBuffer(std::string path) : path_(std::move(path)) {}
    // Pixels near a pointer position that are not the background (the cursor's); -1 when unreadable.
    int cursorPixelsNear(double x, double y) const;

  private:
    std::string path_;
};

class DeskHands {
  public:
    explicit DeskHands(const std::string& display = {});  // empty: DISPLAY's
    ~DeskHands();
    DeskHands(const DeskHands&) = delete;
    DeskHands& operator=(const DeskHands&) = delete;

    // Connected, with XTest.
    bool isOpen() const;
    _XDisplay* connection() const { return display_; }

    void paintRootAndShowCursor();
    void moveTo(Point point);
    void moveBy(int dx, int dy);
    void type(unsigned int x11KeyCode);
    Point pointer();
    // Another client could take the keyboard now: nobody holds it.
    bool keyboardIsFree();

    // A window of this client with the keyboard focus, as an editor would have it. False when it
    // does not appear.
    bool openFocusedWindow(int x, int y, int width, int height);
    // Key presses the window received since the last call.
    int localKeyPresses();

  private:
    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace kavro::test
