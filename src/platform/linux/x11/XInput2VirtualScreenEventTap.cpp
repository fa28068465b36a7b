#include "platform/linux/x11/XInput2VirtualScreenEventTap.h"

#include <X11/XKBlib.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/CFree.h"
#include "base/Clock.h"
#include "base/ThreadPoolExecutor.h"
#include "model/KeyCodes.h"
#include "platform/linux/system/WatcherThread.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11KeyCodes.h"

namespace kavro::platform {

namespace {

using Kind = GlobalEventTapNotice::Kind;
using Type = GlobalInputEventType;

struct WarpCommand {
    Point location;
};
struct AssociateCommand {
    bool associated;
};
struct HideCommand {
    bool hidden;
};
struct EscapeCommand {
    uint64_t tag;
};
struct ShapeCommand {
    GlobalCursorShape shape;
};
using Command = std::variant<WarpCommand, AssociateCommand, HideCommand, EscapeCommand, ShapeCommand>;

// Key table codes of the keys that change the modifier flags.
bool isModifierKey(uint16_t keyCode) {
    switch (keyCode) {
        case 54:  // right Super
        case 55:  // left Super
        case 56:  // left Shift
        case 57:  // Caps Lock
        case 58:  // left Alt
        case 59:  // left Control
        case 60:  // right Shift
        case 61:  // right Alt
        case 62:  // right Control
            return true;
        default:
            return false;
    }
}

struct IntPoint {
    int x = 0;
    int y = 0;
    bool operator==(const IntPoint&) const = default;
};

Point pointOf(IntPoint point) {
    return {static_cast<double>(point.x), static_cast<double>(point.y)};
}

int rounded(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<int>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}

}  // namespace

// Shared by the tap object and its thread; the thread keeps it until it ends.
struct XInput2VirtualScreenEventTap::Context {
    Context(Handler handlerIn, NoticeHandler noticesIn)
        : handler(std::move(handlerIn)), notices(std::move(noticesIn)) {}

    // Set once: installed or not.
    enum class Outcome { pending, installed, failed };

    const Handler handler;
    const NoticeHandler notices;
    WatcherThread signal;  // never started: its stop flag, wake and wait serve the tap's thread

    std::mutex mutex;
    std::condition_variable outcomeChanged;
    Outcome outcome = Outcome::pending;
    std::deque<Command> commands;
    std::atomic<bool> holding{false};

    void post(Command command) {
        {
            std::lock_guard guard(mutex);
            commands.push_back(command);
        }
        signal.wake();
    }
    void notify(Kind kind, std::string reason = {}) {
        if (notices) notices({kind, std::move(reason)});
    }
    void settle(Outcome value) {
        {
            std::lock_guard guard(mutex);
            outcome = value;
        }
        outcomeChanged.notify_all();
    }

    static void run(std::shared_ptr<Context> context);
};

namespace {

// Everything the tap's thread keeps about its X connection.
class TapSession {
  public:
    using Context = XInput2VirtualScreenEventTap::Context;

    TapSession(Context& context, X11Connection& connection)
        : context_(context),
          connection_(connection),
          display_(connection.display()),
          root_(connection.root()) {}

    bool install() {
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error)) return false;
        major = 2;
        minor = 2;
        if (XIQueryVersion(display_, &major, &minor) != Success) return false;
        if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) return false;
        if (!XFixesQueryExtension(display_, &event, &error)) return false;
        int fixesMajor = 4, fixesMinor = 0;
        XFixesQueryVersion(display_, &fixesMajor, &fixesMinor);
        unsigned char maskBytes[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(maskBytes, XI_RawMotion);
        XISetMask(maskBytes, XI_RawButtonPress);
        XISetMask(maskBytes, XI_RawButtonRelease);
        XISetMask(maskBytes, XI_RawKeyPress);
        XISetMask(maskBytes, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof maskBytes), maskBytes};
        XISelectEvents(display_, root_, &mask, 1);
        // A grab this tap did not end shows as the keyboard's focus leaving the root for an ungrab.
        XSelectInput(display_, root_, FocusChangeMask);
        XkbSetDetectableAutoRepeat(display_, True, nullptr);
        escapeKeyCode_ = XKeysymToKeycode(display_, XK_Escape);
        XSync(display_, False);
        return !connection_.isBroken();
    }

    // Gives back the hold and the hidden cursor (the connection closing would too); the copy
    // shape stays while it is wanted.
    void release() {
        if (holding_) {
            holding_ = false;
            ungrab();
        }
        explicitHidden_ = false;
        updateCursor();
        updateShapeGrab();
        XSync(display_, False);
    }

    // The tap stops: the shape goes too.
    void end() {
        copyShapeWanted_ = false;
        release();
        // Its cursor goes with it.
        shapeConnection_.reset();
        copyCursor_ = None;
    }

    void runCommands() {
        for (;;) {
            Command command;
            {
                std::lock_guard guard(context_.mutex);
                if (context_.commands.empty()) break;
                command = context_.commands.front();
                context_.commands.pop_front();
            }
            std::visit([this](const auto& c) { execute(c); }, command);
        }
        XFlush(display_);
    }

    // Until nothing is queued: the round trips made here (the pointer query, the commands) read
    // events into Xlib's queue, where the descriptor no longer announces them.
    void processEvents() {
        do {
            while (!connection_.isBroken() && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                dispatch(event);
                runCommands();
            }
            flushLocalMotion();
            holdPointerBack();
            runCommands();
        } while (!connection_.isBroken() && XEventsQueued(display_, QueuedAlready) > 0);
    }

    // The grab retry while the hold is wanted but not in place; -1 otherwise.
    int nextTimeoutMs() const {
        return holding_ && !grabbed_ ? XInput2VirtualScreenEventTap::grabRetryIntervalMs : -1;
    }

    void retryGrabIfDue() {
        if (holding_ && !grabbed_ && uptime() >= nextGrabAttempt_) takeGrab();
    }

  private:
    double uptime() const { return systemClock().uptime(); }

    void execute(const WarpCommand& command) {
        warpTo({rounded(command.location.x), rounded(command.location.y)});
    }

    void execute(const AssociateCommand& command) {
        if (command.associated) {
            if (!holding_) return;
            holding_ = false;
            context_.holding = false;
            ungrab();
            updateCursor();
            updateShapeGrab();
            return;
        }
        if (holding_) return;
        holding_ = true;
        updateShapeGrab();
        grabFailingSince_.reset();
        lossReason_.clear();
        // Where the warps before this one put the pointer.
        dissociatedAt_ = queryPointer().location;
        holdPoint_ = monitorCentre(dissociatedAt_);
        updateCursor();
        takeGrab();
    }

    void execute(const HideCommand& command) {
        explicitHidden_ = command.hidden;
        updateCursor();
    }

    void execute(const ShapeCommand& command) {
        copyShapeWanted_ = command.shape == GlobalCursorShape::dragCopy;
        updateShapeGrab();
    }

    // X has no cursor of the whole desktop: only a pointer grab's cursor shows over every window.
    // The grab is made on a connection of its own and asks for no events: the server withholds
    // raw events from the client that grabs, and this tap, the desktop-wide pointer and the drag
    // tap keep reading theirs. A hold takes its place meanwhile. A grab another client holds is
    // tried again with the next command, as the return monitor repeats the shape on every pass.
    void updateShapeGrab() {
        const bool wanted = copyShapeWanted_ && !holding_;
        if (wanted == shapeGrabbed_) return;
        if (!wanted) {
            shapeGrabbed_ = false;
            if (shapeConnection_) {
                XUngrabPointer(shapeConnection_->display(), CurrentTime);
                // Gone before the hold's grab, on the other connection, is asked for.
                XSync(shapeConnection_->display(), False);
            }
            return;
        }
        if (shapeConnection_ && shapeConnection_->isBroken()) {
            shapeConnection_.reset();
            copyCursor_ = None;
        }
        if (!shapeConnection_) {
            std::string error;
            shapeConnection_ = X11Connection::open(error);
            if (!shapeConnection_) return;
        }
        Display* display = shapeConnection_->display();
        if (copyCursor_ == None) copyCursor_ = loadCopyCursor(display);
        // The hold's ungrab on this tap's connection comes first.
        XSync(display_, False);
        shapeGrabbed_ = XGrabPointer(display, shapeConnection_->root(), False, 0, GrabModeAsync,
                                     GrabModeAsync, None, copyCursor_, CurrentTime) == GrabSuccess;
        XFlush(display);
    }

    static Cursor loadCopyCursor(Display* display) {
        for (const char* name : {"dnd-copy", "copy"}) {
            if (const Cursor cursor = XcursorLibraryLoadCursor(display, name); cursor != None) return cursor;
        }
        return XCreateFontCursor(display, XC_plus);
    }

    void execute(const EscapeCommand& command) {
        if (escapeKeyCode_ == 0) return;
        for (const bool press : {true, false}) {
            taggedEscapes_.push_back({NextRequest(display_), press, command.tag});
            XTestFakeKeyEvent(display_, escapeKeyCode_, press ? True : False, CurrentTime);
        }
        while (taggedEscapes_.size() > 8) taggedEscapes_.pop_front();
    }

    void warpTo(IntPoint target) {
        pendingWarp_ = PendingWarp{NextRequest(display_), target};
        XWarpPointer(display_, None, root_, 0, 0, 0, 0, target.x, target.y);
    }

    struct PointerState {
        IntPoint location;
        unsigned int mask = 0;
    };
    PointerState queryPointer() {
        Window rootReturn = 0, child = 0;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned int mask = 0;
        XQueryPointer(display_, root_, &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask);
        return {{rootX, rootY}, mask};
    }

    // The cursor waits at the centre of its monitor, where no edge clips the mouse's motion.
    IntPoint monitorCentre(IntPoint point) {
        int count = 0;
        const CHandle<XRRMonitorInfo, XRRFreeMonitors> monitors(
            XRRGetMonitors(display_, root_, True, &count));
        std::optional<IntPoint> centre;
        for (int i = 0; monitors && i < count && !centre; ++i) {
            const auto& m = monitors.get()[i];
            if (point.x >= m.x && point.x < m.x + m.width && point.y >= m.y && point.y < m.y + m.height) {
                centre = IntPoint{m.x + m.width / 2, m.y + m.height / 2};
            }
        }
        if (centre) return *centre;
        Window rootReturn = 0;
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display_, root_, &rootReturn, &x, &y, &width, &height, &border, &depth);
        return {static_cast<int>(width / 2), static_cast<int>(height / 2)};
    }

    void updateCursor() {
        const bool hide = explicitHidden_ || holding_;
        if (hide == cursorHidden_) return;
        cursorHidden_ = hide;
        if (hide) {
            XFixesHideCursor(display_, root_);
        } else {
            XFixesShowCursor(display_, root_);
        }
    }

    void ungrab() {
        if (!grabbed_) return;
        grabbed_ = false;
        XUngrabKeyboard(display_, CurrentTime);
        XUngrabPointer(display_, CurrentTime);
        XFlush(display_);
    }

    static std::string grabFailure(int status) {
        switch (status) {
            case AlreadyGrabbed:
                return "already-grabbed";
            case GrabFrozen:
                return "grab-frozen";
            case GrabNotViewable:
                return "grab-not-viewable";
            case GrabInvalidTime:
                return "grab-invalid-time";
            default:
                return "grab-failed";
        }
    }

    // Pointer and keyboard together or neither: half a hold is released at once.
    void takeGrab() {
        const unsigned int pointerEvents = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
        int status = XGrabPointer(display_, root_, False, pointerEvents, GrabModeAsync, GrabModeAsync, None,
                                  None, CurrentTime);
        if (status == GrabSuccess) {
            grabSerial_ = NextRequest(display_);
            status = XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
            if (status != GrabSuccess) XUngrabPointer(display_, CurrentTime);
        }
        if (status == GrabSuccess) {
            grabbed_ = true;
            context_.holding = true;
            keysDown_.reset();
            lastPosition_ = queryPointer().location;
            warpTo(holdPoint_);
            if (grabFailingSince_) context_.notify(Kind::holdRestored, lossReason_);
            grabFailingSince_.reset();
            lossReason_.clear();
            return;
        }
        context_.holding = false;
        const double now = uptime();
        nextGrabAttempt_ = now + XInput2VirtualScreenEventTap::grabRetryIntervalMs / 1000.0;
        if (!grabFailingSince_) {
            grabFailingSince_ = now;
            lossReason_ = grabFailure(status);
            context_.notify(Kind::holdLost, lossReason_);
            return;
        }
        if (now - *grabFailingSince_ >= XInput2VirtualScreenEventTap::grabGiveUpSeconds) {
            const std::string reason = lossReason_;
            grabFailingSince_.reset();
            release();
            context_.notify(Kind::holdReleased, reason);
        }
    }

    void grabLost() {
        grabbed_ = false;
        context_.holding = false;
        XUngrabKeyboard(display_, CurrentTime);
        XUngrabPointer(display_, CurrentTime);
        grabFailingSince_ = uptime();
        lossReason_ = "grab-lost";
        context_.notify(Kind::holdLost, lossReason_);
        takeGrab();
    }

    bool deliver(GlobalInputEvent event) { return context_.handler ? context_.handler(event) : false; }

    void dispatch(XEvent& event) {
        if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
            if (XGetEventData(display_, &event.xcookie)) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                // While held, the grab's own events are the ones to read.
                if (!holding_) handleRaw(event.xcookie.evtype, *raw, event.xany.serial);
                XFreeEventData(display_, &event.xcookie);
            }
            return;
        }
        switch (event.type) {
            case MotionNotify:
                if (grabbed_) handleHeldMotion(event.xmotion);
                break;
            case ButtonPress:
            case ButtonRelease:
                if (grabbed_) {
                    const auto& e = event.xbutton;
                    deliverButton(e.button, e.type == ButtonPress, pointOf(dissociatedAt_), e.state);
                }
                break;
            case KeyPress:
            case KeyRelease:
                if (grabbed_) {
                    const auto& e = event.xkey;
                    deliverKey(e.keycode, e.type == KeyPress,
                               modifierFlagsAfterX11KeyEvent(e.state, e.keycode, e.type == KeyPress),
                               pointOf(dissociatedAt_), e.serial);
                }
                break;
            case FocusOut:
                if (grabbed_ && event.xfocus.mode == NotifyUngrab && event.xany.serial >= grabSerial_)
                    grabLost();
                break;
            default:
                break;
        }
    }

    void handleRaw(int type, const XIRawEvent& raw, unsigned long serial) {
        if (type == XI_RawMotion) {
            localMotionPending_ = true;
            return;
        }
        flushLocalMotion();
        const PointerState pointer = queryPointer();
        const Point location = pointOf(pointer.location);
        switch (type) {
            case XI_RawButtonPress:
            case XI_RawButtonRelease:
                deliverButton(static_cast<unsigned int>(raw.detail), type == XI_RawButtonPress, location,
                              pointer.mask);
                break;
            case XI_RawKeyPress:
            case XI_RawKeyRelease:
                // The state already includes this key.
                deliverKey(static_cast<unsigned int>(raw.detail), type == XI_RawKeyPress,
                           modifierFlagsFromX11State(pointer.mask), location, serial);
                break;
            default:
                break;
        }
    }

    static Type motionType(unsigned int state, int64_t& buttonNumber) {
        buttonNumber = 0;
        if (state & Button1Mask) return Type::leftMouseDragged;
        if (state & Button3Mask) {
            buttonNumber = 1;
            return Type::rightMouseDragged;
        }
        if (state & Button2Mask) {
            buttonNumber = 2;
            return Type::otherMouseDragged;
        }
        return Type::mouseMoved;
    }

    void flushLocalMotion() {
        if (!localMotionPending_) return;
        localMotionPending_ = false;
        const PointerState pointer = queryPointer();
        GlobalInputEvent event;
        event.type = motionType(pointer.mask, event.buttonNumber);
        event.location = pointOf(pointer.location);
        event.deltaX = pointer.location.x - lastPosition_.x;
        event.deltaY = pointer.location.y - lastPosition_.y;
        event.modifierFlags = modifierFlagsFromX11State(pointer.mask);
        lastPosition_ = pointer.location;
        deliver(event);
    }

    void handleHeldMotion(const XMotionEvent& motion) {
        if (pendingWarp_ && motion.serial >= pendingWarp_->serial) {
            lastPosition_ = pendingWarp_->target;
            pendingWarp_.reset();
        }
        const IntPoint position{motion.x_root, motion.y_root};
        const int64_t dx = position.x - lastPosition_.x;
        const int64_t dy = position.y - lastPosition_.y;
        lastPosition_ = position;
        // The warp back to the hold point moves the pointer too: no motion of the mouse.
        if (dx == 0 && dy == 0) return;
        GlobalInputEvent event;
        event.type = motionType(motion.state, event.buttonNumber);
        event.location = pointOf(dissociatedAt_);
        event.deltaX = dx;
        event.deltaY = dy;
        event.modifierFlags = modifierFlagsFromX11State(motion.state);
        deliver(event);
    }

    // After a batch, the held pointer goes back to where it waits.
    void holdPointerBack() {
        if (!grabbed_ || pendingWarp_ || lastPosition_ == holdPoint_) return;
        warpTo(holdPoint_);
        XFlush(display_);
    }

    void deliverButton(unsigned int button, bool pressed, Point location, unsigned int state) {
        GlobalInputEvent event;
        event.location = location;
        event.modifierFlags = modifierFlagsFromX11State(state);
        switch (button) {
            case 1:
                event.type = pressed ? Type::leftMouseDown : Type::leftMouseUp;
                break;
            case 2:
                event.type = pressed ? Type::otherMouseDown : Type::otherMouseUp;
                event.buttonNumber = 2;
                break;
            case 3:
                event.type = pressed ? Type::rightMouseDown : Type::rightMouseUp;
                event.buttonNumber = 1;
                break;
            case 4:
            case 5:
            case 6:
            case 7:
                // Wheel notches are presses; horizontal ones carry no vertical line.
                if (!pressed) return;
                event.type = Type::scrollWheel;
                event.scrollLines = button == 4 ? 1 : button == 5 ? -1 : 0;
                break;
            default:
                event.type = pressed ? Type::otherMouseDown : Type::otherMouseUp;
                event.buttonNumber = static_cast<int64_t>(button) - 5;  // 8 and 9: back and forward
                break;
        }
        deliver(event);
    }

    void deliverKey(unsigned int x11KeyCode, bool pressed, uint64_t flags, Point location,
                    unsigned long serial) {
        GlobalInputEvent event;
        event.location = location;
        event.nativeKeyCode = x11KeyCode;
        event.keyCode = keyCodeFromX11KeyCode(x11KeyCode);
        event.modifierFlags = flags;
        const bool wasDown = x11KeyCode < keysDown_.size() && keysDown_.test(x11KeyCode);
        if (x11KeyCode < keysDown_.size()) keysDown_.set(x11KeyCode, pressed);
        event.autorepeat = pressed && wasDown;
        if (event.keyCode && isModifierKey(*event.keyCode)) {
            // Caps Lock changes the flags when pressed; its release changes nothing.
            if (*event.keyCode == key_codes::capsLock && !pressed) return;
            if (event.autorepeat) return;
            event.type = Type::flagsChanged;
        } else {
            event.type = pressed ? Type::keyDown : Type::keyUp;
        }
        if (x11KeyCode == escapeKeyCode_) {
            for (auto it = taggedEscapes_.begin(); it != taggedEscapes_.end(); ++it) {
                if (it->serial == serial && it->press == pressed) {
                    event.userData = it->tag;
                    taggedEscapes_.erase(it);
                    break;
                }
            }
        }
        deliver(event);
    }

    struct PendingWarp {
        unsigned long serial = 0;
        IntPoint target;
    };
    struct TaggedEscape {
        unsigned long serial = 0;
        bool press = false;
        uint64_t tag = 0;
    };

    Context& context_;
    X11Connection& connection_;
    Display* display_;
    Window root_;
    int xiOpcode_ = 0;
    KeyCode escapeKeyCode_ = 0;

    bool holding_ = false;  // the mouse is dissociated from the cursor
    bool grabbed_ = false;  // and the grabs are in place
    unsigned long grabSerial_ = 0;
    std::optional<double> grabFailingSince_;
    double nextGrabAttempt_ = 0;
    std::string lossReason_;
    IntPoint dissociatedAt_;
    IntPoint holdPoint_;
    IntPoint lastPosition_;
    std::optional<PendingWarp> pendingWarp_;
    bool explicitHidden_ = false;
    bool cursorHidden_ = false;
    bool copyShapeWanted_ = false;
    bool shapeGrabbed_ = false;  // the copy shape's pointer grab is in place
    std::unique_ptr<X11Connection> shapeConnection_;
    Cursor copyCursor_ = None;  // of the shape's connection
    bool localMotionPending_ = false;
    std::bitset<256> keysDown_;
    std::deque<TaggedEscape> taggedEscapes_;
};

}  // namespace

void XInput2VirtualScreenEventTap::Context::run(std::shared_ptr<Context> context) {
    setCurrentThreadName("com.kavro.virtualscreen.eventtap");
    std::string error;
    auto connection = X11Connection::open(error);
    std::optional<TapSession> session;
    if (connection) {
        session.emplace(*context, *connection);
        if (!session->install()) session.reset();
    }
    if (!session) {
        context->settle(Outcome::failed);
        return;
    }
    if (context->signal.isStopping()) {
        // Installed after stop was requested: removed at once, never called back.
        context->settle(Outcome::failed);
        return;
    }
    context->settle(Outcome::installed);
    context->notify(Kind::started);
    Display* display = connection->display();
    while (!context->signal.isStopping() && !connection->isBroken()) {
        session->runCommands();
        session->processEvents();
        if (context->signal.isStopping() || connection->isBroken()) break;
        const int timeoutMs = session->nextTimeoutMs();
        context->signal.wait(ConnectionNumber(display), POLLIN, timeoutMs);
        session->retryGrabIfDue();
    }
    const bool broken = connection->isBroken();
    const bool wasHolding = context->holding.exchange(false);
    if (!broken) session->end();
    session.reset();
    connection.reset();
    if (broken && wasHolding) context->notify(Kind::holdReleased, "x-connection-lost");
    context->notify(Kind::stopped);
}

XInput2VirtualScreenEventTap::XInput2VirtualScreenEventTap(Handler handler, NoticeHandler notices)
    : handler_(std::move(handler)), notices_(std::move(notices)) {}

XInput2VirtualScreenEventTap::~XInput2VirtualScreenEventTap() {
    stop();
}

GlobalVirtualScreenEventTapFactory XInput2VirtualScreenEventTap::factory() {
    return [](Handler handler, NoticeHandler notices) {
        return std::make_shared<XInput2VirtualScreenEventTap>(std::move(handler), std::move(notices));
    };
}

bool XInput2VirtualScreenEventTap::start() {
    std::shared_ptr<Context> context;
    {
        std::lock_guard guard(lock_);
        if (context_) return true;
        context_ = context = std::make_shared<Context>(handler_, notices_);
        thread_ = std::thread(&Context::run, context);
    }
    bool installed = false;
    {
        std::unique_lock lock(context->mutex);
        context->outcomeChanged.wait_for(lock, std::chrono::duration<double>(startTimeoutSeconds),
                                         [&] { return context->outcome != Context::Outcome::pending; });
        installed = context->outcome == Context::Outcome::installed;
    }
    if (!installed) stop();
    return installed;
}

void XInput2VirtualScreenEventTap::stop() {
    std::shared_ptr<Context> context;
    std::thread thread;
    {
        std::lock_guard guard(lock_);
        context = std::exchange(context_, nullptr);
        thread = std::move(thread_);
    }
    if (!context) return;
    context->signal.stop();
    if (!thread.joinable()) return;
    bool settled = false;
    {
        std::lock_guard guard(context->mutex);
        settled = context->outcome != Context::Outcome::pending;
    }
    // A thread still connecting may wait on the server for long: it ends by itself once it
    // gets there, with its context.
    if (settled) {
        thread.join();
    } else {
        thread.detach();
    }
}

std::shared_ptr<XInput2VirtualScreenEventTap::Context> XInput2VirtualScreenEventTap::currentContext() const {
    std::lock_guard guard(lock_);
    return context_;
}

void XInput2VirtualScreenEventTap::warpCursor(Point location) {
    if (auto context = currentContext()) context->post(WarpCommand{location});
}

void XInput2VirtualScreenEventTap::associateMouseAndCursor(bool associated) {
    if (auto context = currentContext()) context->post(AssociateCommand{associated});
}

void XInput2VirtualScreenEventTap::setCursorHidden(bool hidden) {
    if (auto context = currentContext()) context->post(HideCommand{hidden});
}

void XInput2VirtualScreenEventTap::setCursorShape(GlobalCursorShape shape) {
    if (auto context = currentContext()) context->post(ShapeCommand{shape});
}

bool XInput2VirtualScreenEventTap::postTaggedEscape(uint64_t tag) {
    auto context = currentContext();
    if (!context) return false;
    context->post(EscapeCommand{tag});
    return true;
}

bool XInput2VirtualScreenEventTap::isHoldingInput() const {
    auto context = currentContext();
    return context && context->holding.load();
}

}  // namespace kavro::platform
