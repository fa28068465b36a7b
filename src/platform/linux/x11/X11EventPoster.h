// Input events posted with XTest into the X display named by DISPLAY, as if
// from the server's own XTEST devices (X has no user-data word on an event:
// the XTEST device is how this system's events are told from physical ones).
// The Caps Lock and Num Lock states are set as locked modifiers through XKB;
// the main display comes from the display services and is asked again after
// the server reports a layout change; the double-click interval is the X
// settings manager's Net/DoubleClickTime. One connection of its own, opened
// on first use and again (at most once a second) after the server went away.
// Not thread-safe: its one owner calls it from one thread at a time.
#pragma once

#include <memory>
#include <optional>

#include "platform/Displays.h"
#include "platform/InputEventPoster.h"
#include "platform/PostedPointerRecord.h"
#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

class X11EventPoster final : public InputEventPoster {
  public:
    // What Qt and GTK assume without a settings manager.
    static constexpr double defaultDoubleClickIntervalSeconds = 0.4;
    static constexpr double reopenIntervalSeconds = 1.0;

    explicit X11EventPoster(std::shared_ptr<const DisplayServices> displays,
                            std::shared_ptr<PostedPointerRecord> posted = nullptr);
    ~X11EventPoster() override;

    bool isTrusted() override;
    bool isCapsLockOn() override;
    double doubleClickIntervalSeconds() override;
    MainDisplayFrame mainDisplayFrame() override;
    bool post(const InputEvent& event) override;

  private:
    // The live connection with XTEST, or null.
    X11Connection* connection();
    void movePointer(Point location, bool tagged);
    void notePosted(PostedPointerRecord::Kind kind, int button, std::optional<Point> location, bool tagged);
    void setLockedModifier(unsigned int mask, bool locked);
    unsigned int lockedModifiers();

    std::shared_ptr<const DisplayServices> displays_;
    std::shared_ptr<PostedPointerRecord> posted_;
    std::unique_ptr<X11Connection> connection_;
    std::optional<double> lastOpenUptime_;
    int randrEventBase_ = -1;
    unsigned int numLockMask_ = 0;
    std::optional<MainDisplayFrame> frame_;
};

}  // namespace kavro::platform
