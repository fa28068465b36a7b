// The virtual screen's event tap on X11, on the thread
// "com.kavro.virtualscreen.eventtap" with an X connection of its own.
//
// Observing: XInput2 raw motion, button and key events selected on the root
// window reach it whatever window has the pointer; the pointer's place and
// buttons come from one query per batch of motion. X delivers those events to
// their clients regardless of the handler's answer: nothing local is swallowed.
//
// Holding (mouse dissociated from the cursor): an active pointer and keyboard
// grab on the root window takes every event away from other clients; the
// cursor is hidden (XFixes) and the pointer is warped back to the centre of
// its monitor after each motion, the warp's own motion recognised by its
// request serial and suppressed, so events carry the mouse's deltas while the
// cursor stays put. A grab that another client holds is retried every 20 ms;
// one that is lost (an ungrab this tap did not make) is taken back at once and
// reported. When it cannot be had within 1 s the tap lets go of everything —
// grabs released, cursor shown — and says so (holdReleased). Closing the
// connection releases the grabs and the hidden cursor in the server too.
//
// The thread and everything it uses live in a context that the thread keeps,
// so a tap destroyed while its thread is still starting is never called back
// into; an installation that completes after stop was requested is removed
// at once.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "platform/GlobalVirtualScreenEventTap.h"

namespace kavro::platform {

class XInput2VirtualScreenEventTap final : public GlobalVirtualScreenEventTap {
  public:
    static constexpr double startTimeoutSeconds = 2.0;
    static constexpr int grabRetryIntervalMs = 20;
    static constexpr double grabGiveUpSeconds = 1.0;

    XInput2VirtualScreenEventTap(Handler handler, NoticeHandler notices);
    ~XInput2VirtualScreenEventTap() override;

    static GlobalVirtualScreenEventTapFactory factory();

    bool start() override;
    void stop() override;
    void warpCursor(Point location) override;
    void associateMouseAndCursor(bool associated) override;
    void setCursorHidden(bool hidden) override;
    // The drag-copy shape is an active pointer grab with that cursor (Xcursor's
    // "dnd-copy" or "copy", else the cursor font's plus) on a second connection,
    // held until the arrow comes back or the tap stops; a hold meanwhile replaces
    // it and gives it back when it ends.
    void setCursorShape(GlobalCursorShape shape) override;
    bool postTaggedEscape(uint64_t tag) override;

    // The grabs are in place now (the session's input goes to this tap alone).
    bool isHoldingInput() const;

    struct Context;

  private:
    std::shared_ptr<Context> currentContext() const;

    Handler handler_;
    NoticeHandler notices_;
    mutable std::mutex lock_;
    std::shared_ptr<Context> context_;  // one per start
    std::thread thread_;
};

}  // namespace kavro::platform
