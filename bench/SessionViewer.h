// The controller's screen for the session benchmark: a second private Xvfb,
// a Qt application on it (and only on it: DISPLAY keeps naming the captured
// screen), and the video view the main window picks there (raster with
// software GL), at a given size. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/VideoSurface.h"

namespace kavro::bench {

class SessionViewer {
  public:
    // The one viewer of the process, or null without an X server for it.
    static SessionViewer* get();

    // Shows a view of width × height at the screen's top left; its surface, or null when it got no drawable.
    std::shared_ptr<platform::VideoSurface> show(int width, int height);
    void close();
    // "gl" or "raster": which view the window picks here.
    std::string viewKind() const;
    // The X display name of the viewer's screen.
    const std::string& display() const;
    // Runs the UI's events until `done` or `seconds` have passed; returns done().
    bool runUntil(const std::function<bool()>& done, double seconds);

  private:
    struct State;
    SessionViewer();
    std::unique_ptr<State> state_;
};

}  // namespace kavro::bench
