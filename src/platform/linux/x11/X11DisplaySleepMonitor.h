// Reports the displays going to sleep and waking again, as the X server named
// by DISPLAY sees it: the DPMS power level where the server has that extension
// (polled, since it sends no events that Xlib here can select), otherwise the
// screen saver's notify events (MIT-SCREEN-SAVER: on is asleep, off is awake).
// Only changes are reported, on the monitor's thread; the state found when the
// display is (re)opened is the baseline. A display that cannot be opened or
// goes away is opened again after a pause.
#pragma once

#include <atomic>
#include <functional>

#include "platform/linux/system/WatcherThread.h"

namespace kavro::platform {

class X11DisplaySleepMonitor {
  public:
    enum class Event { displaysDidSleep, displaysDidWake };
    enum class Source { none, dpms, screenSaver };

    explicit X11DisplaySleepMonitor(std::function<void(Event)> handler, double dpmsPollSeconds = 1.0,
                                    double reconnectSeconds = 5.0);
    ~X11DisplaySleepMonitor();
    X11DisplaySleepMonitor(const X11DisplaySleepMonitor&) = delete;
    X11DisplaySleepMonitor& operator=(const X11DisplaySleepMonitor&) = delete;

    // Once; returns at once.
    void start();
    void stop();
    // What the monitor listens to; none until it has a display with one of the two extensions.
    Source source() const { return source_.load(); }

  private:
    void run();

    std::function<void(Event)> handler_;
    double dpmsPollSeconds_;
    double reconnectSeconds_;
    std::atomic<Source> source_{Source::none};
    WatcherThread thread_;
};

}  // namespace kavro::platform
