// Reports changes of the X screen's display layout: XRandR screen, CRTC and
// output change events on the root window of the display named by DISPLAY.
// The events read in one batch are reported once, on the monitor's thread. A
// display that cannot be opened or goes away is opened again after a pause,
// and the layout counts as changed once it is back.
#pragma once

#include <atomic>
#include <functional>

#include "platform/linux/system/WatcherThread.h"

namespace kavro::platform {

class XRandRScreenChangeMonitor {
  public:
    explicit XRandRScreenChangeMonitor(std::function<void()> handler, double reconnectSeconds = 5.0);
    ~XRandRScreenChangeMonitor();
    XRandRScreenChangeMonitor(const XRandRScreenChangeMonitor&) = delete;
    XRandRScreenChangeMonitor& operator=(const XRandRScreenChangeMonitor&) = delete;

    // Once; returns at once.
    void start();
    void stop();
    // True once the monitor listens on a display (for tests that must not miss the first change).
    bool isListening() const;

  private:
    void run();

    std::function<void()> handler_;
    double reconnectSeconds_;
    std::atomic<bool> listening_{false};
    WatcherThread thread_;
};

}  // namespace kavro::platform
