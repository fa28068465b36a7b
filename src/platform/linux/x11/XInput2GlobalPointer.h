// The desktop-wide pointer on X11: position, held buttons and modifiers from
// XQueryPointer on the root window (X11PointerQuery), and left-button releases anywhere
// from XInput2 raw button events selected on the root window, read on the
// thread "kavro.xi2.pointer" (started with the first monitor, kept until the
// object goes). Without a display every query answers "nothing held" at the
// origin and monitors never fire. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/GlobalPointer.h"
#include "platform/linux/system/WatcherThread.h"
#include "platform/linux/x11/X11PointerQuery.h"

namespace kavro::platform {

// Xlib stays out of this header: its macros break Qt's.
class XInput2GlobalPointer final : public GlobalPointer,
                                   public std::enable_shared_from_this<XInput2GlobalPointer> {
  public:
    static std::shared_ptr<XInput2GlobalPointer> create();
    ~XInput2GlobalPointer() override;

    Point location() override;
    uint32_t pressedMouseButtons() override;
    uint64_t modifierFlags() override;
    std::unique_ptr<GlobalMonitorToken> addLeftMouseUpMonitor(std::function<void()> handler) override;

    // The raw-event selection is in place (tests wait for it before pressing).
    bool isListening() const { return listening_.load(); }

  private:
    class Token;

    XInput2GlobalPointer();
    // Nothing held at the origin when the server does not answer.
    X11PointerState query();
    void removeMonitor(uint64_t id);
    void run();
    void notifyLeftUp();

    X11PointerQuery pointer_;

    std::mutex monitorLock_;
    uint64_t nextMonitorID_ = 1;
    std::map<uint64_t, std::function<void()>> monitors_;
    WatcherThread thread_;
    bool threadStarted_ = false;
    std::atomic<bool> listening_{false};
};

}  // namespace kavro::platform
