#include "input/InputInjector.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/SynchronousTask.h"
#include "base/Text.h"
#include "base/ThreadPoolExecutor.h"
#include "input/WindowsKeyDescriptor.h"
#include "model/KeyCodes.h"
#include "model/KeyboardModifierFlags.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

using platform::InputEvent;
using platform::InputEventType;

constexpr const char* logTag = "INPUT][INJECT";
constexpr const char* clickTag = "INPUT][INJECT][CLICK";
constexpr const char* loginWindowBridgeTag = "INPUT][INJECT][LOGINWINDOW_HID";
constexpr double bridgeFallbackWarningIntervalSeconds = 2.0;

constexpr uint16_t virtualKeyCapsLock = 0x14;
constexpr uint16_t virtualKeyNumLock = 0x90;
constexpr uint16_t virtualKeyEscape = 0x1B;
constexpr uint16_t virtualKeyC = 0x43;
constexpr uint16_t virtualKeyV = 0x56;

// Key data2 bits.
constexpr int32_t keyDown = 1 << 0;
constexpr int32_t keyExtended = 1 << 1;
constexpr int32_t keyNumLockPresent = 1 << 2;
constexpr int32_t keyNumLockOn = 1 << 3;
constexpr int32_t keyTap = 1 << 4;

// A line a peer can cause with every record: the first of its kind, then at most one per
// interval, the ones in between counted.
void logPerRecord(const std::string& kind, const std::string& message, const char* tag = logTag) {
    logInfoRateLimited(tag, message, "input-inject-" + kind, InputInjector::keyLogIntervalSeconds);
}

void warnPerRecord(const std::string& kind, const std::string& message) {
    logRateLimited("WARN", logTag, message, InputInjector::keyLogIntervalSeconds, "input-inject-" + kind);
}

bool isModifierKeyCode(uint16_t code) {
    return code == 54 || code == 55 || code == 56 || code == 58 || code == 59 || code == 60 || code == 61 ||
           code == 62;
}

bool isMouseEventType(InputEventType type) {
    switch (type) {
        case InputEventType::keyDown:
        case InputEventType::keyUp:
        case InputEventType::flagsChanged:
            return false;
        default:
            return true;
    }
}

std::string packetTypeName(uint32_t rawType) {
    const auto type = inputPacketTypeFromRawValue(rawType);
    if (!type) return "nil";
    switch (*type) {
        case InputPacketType::mouseMove:
            return "mouseMove";
        case InputPacketType::mouseButton:
            return "mouseButton";
        case InputPacketType::mouseWheel:
            return "mouseWheel";
        case InputPacketType::key:
            return "key";
        case InputPacketType::systemKey:
            return "systemKey";
        case InputPacketType::hello:
            return "hello";
    }
    return "nil";
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string wholeNumber(double value) {
    return std::to_string(static_cast<long long>(value));
}

std::string pointText(Point point) {
    return wholeNumber(point.x) + "," + wholeNumber(point.y);
}

// Seconds as whole milliseconds; -1 when negative, not finite or beyond 32 bits.
std::string milliseconds(double seconds) {
    const double scaled = seconds * 1000.0;
    if (!std::isfinite(scaled) || scaled < 0 || scaled > 2147483647.0) return "-1";
    return std::to_string(static_cast<long long>(scaled));
}

double distanceBetween(Point a, Point b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// The local coordinate of one axis: the last pixel lands on the last point, not beyond.
double mapAxis(int32_t value, double origin, double size, int64_t pixels) {
    if (pixels <= 1) return origin;
    const double clamped = std::clamp<double>(value, 0, static_cast<double>(pixels - 1));
    return origin + std::max(size - 1, 0.0) * (clamped / static_cast<double>(pixels - 1));
}

}  // namespace

std::shared_ptr<InputInjector> InputInjector::create(InputInjectionMode mode,
                                                     std::shared_ptr<platform::InputEventPoster> poster,
                                                     std::shared_ptr<Executor> queue,
                                                     LoginWindowRoutes loginWindow) {
    return std::shared_ptr<InputInjector>(
        new InputInjector(mode, std::move(poster), std::move(queue), std::move(loginWindow)));
}

namespace {

std::shared_ptr<Executor> loginWindowQueue(InputInjectionMode mode, std::shared_ptr<Executor> given,
                                           const char* label) {
    if (mode != InputInjectionMode::loginWindow) return nullptr;
    return given ? std::move(given) : std::make_shared<SerialQueue>(label);
}

}  // namespace

InputInjector::InputInjector(InputInjectionMode mode, std::shared_ptr<platform::InputEventPoster> poster,
                             std::shared_ptr<Executor> queue, LoginWindowRoutes loginWindow)
    : mode_(mode),
      poster_(mode == InputInjectionMode::loginWindow ? loginWindow.greeter : std::move(poster)),
      queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>("com.kavro.input.injector")),
      loginWindowBridge_(mode == InputInjectionMode::loginWindow ? std::move(loginWindow.keyBridge)
                                                                 : nullptr),
      loginWindowPoster_(mode == InputInjectionMode::loginWindow ? std::move(loginWindow.greeter) : nullptr),
      loginWindowPostQueue_(
          loginWindowQueue(mode, std::move(loginWindow.postQueue), "com.kavro.input.loginwindow.pidpost")),
      loginWindowStallCheckQueue_(loginWindowQueue(mode, std::move(loginWindow.stallCheckQueue),
                                                   "com.kavro.input.loginwindow.stallcheck")),
      loginWindowPostState_(std::make_shared<LoginWindowPostState>()),
      doubleClickInterval_(poster_ ? poster_->doubleClickIntervalSeconds()
                                   : defaultDoubleClickIntervalSeconds) {}

template <typename Fn>
void InputInjector::onQueue(Fn fn) {
    std::weak_ptr<InputInjector> weak = weak_from_this();
    queue_->post([weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

void InputInjector::start(SessionGeneration generation) {
    {
        std::lock_guard lock(pendingLock_);
        pendingGeneration_ = generation;
        pendingRecords_.clear();
    }
    onQueue([generation](InputInjector& self) {
        self.startOnQueue(generation);
        self.schedulePendingRecords();
    });
}

void InputInjector::startOnQueue(SessionGeneration generation) {
    if (activeGeneration_) releasePressedInput("replace controlled input generation");
    activeGeneration_ = generation;
    pressedKeys_.clear();
    pressedButtons_.clear();
    clickTrackers_.clear();
    injectedPacketCounter_ = 0;
    keyEventCounter_ = unmappedKeyCounter_ = pasteShortcutCounter_ = copyShortcutCounter_ = 0;
    remoteCapsLockOn_ = mode_ == InputInjectionMode::normal && poster_ && poster_->isCapsLockOn();
    remoteNumLockOn_ = true;
    lastSynchronizedKeyboardStateRaw_.reset();
    if (poster_) {
        const auto frame = poster_->mainDisplayFrame();
        lastPoint_ = {frame.bounds.x + frame.bounds.width / 2, frame.bounds.y + frame.bounds.height / 2};
    } else {
        lastPoint_ = {};
    }
    if (mode_ == InputInjectionMode::loginWindow) {
        // A post still under way holds the connection a fresh search would close: keep the target then.
        bool postOutstanding = false;
        {
            std::lock_guard lock(loginWindowPostState_->lock);
            postOutstanding = loginWindowPostState_->completedSequence < loginWindowPostSequence_;
        }
        resolveLoginWindowTarget(!postOutstanding);
        if (loginWindowBridge_) {
            const bool open = loginWindowBridge_->openConnection();
            logInfo(loginWindowBridgeTag, "open=" + flagText(open) + " status=0x" +
                                              hex(static_cast<uint32_t>(loginWindowBridge_->lastStatus())) +
                                              " detail=" + loginWindowBridge_->lastErrorText());
        }
        loginWindowPostSequence_ = 0;
        std::lock_guard lock(loginWindowPostState_->lock);
        loginWindowPostState_->completedSequence = 0;
        loginWindowPostState_->stallLogged = false;
    }
    const bool normal = mode_ == InputInjectionMode::normal;
    logInfo(logTag, "injector start generation=" + std::to_string(generation.rawValue) +
                        " mode=" + std::string(rawString(mode_)) + " tap=" + (normal ? "hid" : "pid") +
                        " auth=" + (normal ? "accessibility-tcc" : "loginwindow-root-pid-direct") +
                        " euid=" + std::to_string(geteuid()));
}

void InputInjector::enqueue(const InputPacket& packet, SessionGeneration generation) {
    {
        std::lock_guard lock(pendingLock_);
        if (pendingGeneration_ != generation) return;
        pendingRecords_.enqueue(packet);
    }
    schedulePendingRecords();
}

bool InputInjector::hasRoomFor(size_t records) {
    std::lock_guard lock(pendingLock_);
    return pendingRecords_.size() + records <= maximumPendingRecords;
}

size_t InputInjector::pendingCount() {
    std::lock_guard lock(pendingLock_);
    return pendingRecords_.size();
}

void InputInjector::schedulePendingRecords() {
    {
        std::lock_guard lock(pendingLock_);
        if (pendingTurnPosted_ || pendingRecords_.empty()) return;
        pendingTurnPosted_ = true;
    }
    onQueue([](InputInjector& self) { self.handlePendingRecords(); });
}

void InputInjector::handlePendingRecords() {
    for (size_t handled = 0; handled < recordsPerTurn; ++handled) {
        std::optional<InputPacket> next;
        {
            std::lock_guard lock(pendingLock_);
            // A stop or a new start changes the generation taken: what is left is not for this one.
            if (activeGeneration_ && pendingGeneration_ == activeGeneration_) {
                next = pendingRecords_.takeFirst();
            }
            if (!next) {
                pendingTurnPosted_ = false;
                return;
            }
        }
        handlePacket(*next);
    }
    {
        std::lock_guard lock(pendingLock_);
        pendingTurnPosted_ = false;
    }
    // Work posted meanwhile (a release, a start) runs before the next turn.
    schedulePendingRecords();
}

void InputInjector::releaseAll(const std::string& reason, SessionGeneration generation) {
    onQueue([reason, generation](InputInjector& self) {
        if (self.activeGeneration_ && *self.activeGeneration_ == generation) self.releasePressedInput(reason);
    });
}

void InputInjector::stop(const std::string& reason) {
    {
        std::lock_guard lock(pendingLock_);
        pendingGeneration_.reset();
        pendingRecords_.clear();
        ++stopsPending_;
        lastStopReason_ = reason;
    }
    onQueue([reason](InputInjector& self) {
        {
            std::lock_guard lock(self.pendingLock_);
            --self.stopsPending_;
        }
        self.finishStop(reason);
    });
}

void InputInjector::finishStop(const std::string& reason) {
    releasePressedInput(reason);
    activeGeneration_.reset();
    logInfo(logTag, "injector stop reason=" + reason +
                        (mode_ == InputInjectionMode::loginWindow ? " mode=loginwindow async=1" : ""));
}

InputInjector::~InputInjector() {
    // No task of the queue uses the injector any more: what a stop left undone is done here.
    if (stopsPending_ > 0) finishStop(lastStopReason_);
}

void InputInjector::setPasteHotkeyHandler(Hook hook) {
    runSynchronously(*queue_, [&] { pasteHotkeyHandler_ = std::move(hook); });
}

void InputInjector::setRemoteDragAcknowledgementHandler(Hook hook) {
    runSynchronously(*queue_, [&] { remoteDragAcknowledgementHandler_ = std::move(hook); });
}

void InputInjector::setRemoteDragGestureHandler(DragGestureHook hook) {
    runSynchronously(*queue_, [&] { remoteDragGestureHandler_ = std::move(hook); });
}

bool InputInjector::isTrusted() {
    return mode_ == InputInjectionMode::loginWindow || (poster_ && poster_->isTrusted());
}

void InputInjector::handlePacket(const InputPacket& packet) {
    ++injectedPacketCounter_;
    if (injectedPacketCounter_ <= loggedPacketCount) {
        std::string line = "packet received seq=" + std::to_string(injectedPacketCounter_) +
                           " type=" + packetTypeName(packet.rawType) +
                           " mode=" + std::string(rawString(mode_));
        // A key record's codes are the key typed: only its flags are written.
        if (packet.rawType == static_cast<uint32_t>(InputPacketType::key)) {
            line += " data2=" + std::to_string(packet.data2);
        } else {
            line += " x=" + std::to_string(packet.x) + " y=" + std::to_string(packet.y) +
                    " data1=" + std::to_string(packet.data1) + " data2=" + std::to_string(packet.data2);
        }
        logInfo(logTag, line);
    }
    if (mode_ == InputInjectionMode::normal && !isTrusted()) {
        const double now = uptime();
        if (now - lastPermissionWarningUptime_ >= permissionWarningIntervalSeconds) {
            lastPermissionWarningUptime_ = now;
            logMessage("WARN", logTag, "packet ignored: Accessibility permission is not granted");
        }
        return;
    }
    switch (packet.rawType) {
        case static_cast<uint32_t>(InputPacketType::mouseMove):
            handleMouseMove(packet.x, packet.y);
            break;
        case static_cast<uint32_t>(InputPacketType::mouseButton):
            handleMouseButton(packet.data1, packet.data2 != 0);
            break;
        case static_cast<uint32_t>(InputPacketType::mouseWheel):
            handleMouseWheel(packet.x, packet.y, packet.data1);
            break;
        case static_cast<uint32_t>(InputPacketType::key):
            handleKey(packet.x, packet.data1, packet.data2);
            break;
        case static_cast<uint32_t>(InputPacketType::systemKey):
            handleSystemKey(packet.data1, packet.data2);
            break;
        case static_cast<uint32_t>(InputPacketType::hello):
            break;
        default:
            warnPerRecord("unknown-type", "unknown packet type=" + std::to_string(packet.rawType));
    }
}

Point InputInjector::mapRemotePoint(int32_t x, int32_t y) {
    if (!poster_) return {};
    const auto frame = poster_->mainDisplayFrame();
    const int64_t pixelWidth = std::max<int64_t>(frame.pixelWidth, std::llround(frame.bounds.width));
    const int64_t pixelHeight = std::max<int64_t>(frame.pixelHeight, std::llround(frame.bounds.height));
    return {mapAxis(x, frame.bounds.x, frame.bounds.width, pixelWidth),
            mapAxis(y, frame.bounds.y, frame.bounds.height, pixelHeight)};
}

void InputInjector::handleMouseMove(int32_t x, int32_t y) {
    const Point point = mapRemotePoint(x, y);
    lastPoint_ = point;
    for (const auto button : pressedButtons_) {
        auto& tracker = clickTrackers_[button];
        if (!tracker.dragged && distanceBetween(tracker.downPoint, point) > clickDistanceThreshold) {
            tracker.dragged = true;
        }
    }
    InputEvent event;
    event.location = point;
    if (pressedButtons_.count(RemoteMouseButton::left)) {
        event.type = InputEventType::leftMouseDragged;
    } else if (pressedButtons_.count(RemoteMouseButton::right)) {
        event.type = InputEventType::rightMouseDragged;
        event.mouseButton = 1;
    } else if (pressedButtons_.count(RemoteMouseButton::middle)) {
        event.type = InputEventType::otherMouseDragged;
        event.mouseButton = 2;
    } else {
        event.type = InputEventType::mouseMoved;
    }
    if (!post(event)) return;
    if (pressedButtons_.count(RemoteMouseButton::left)) {
        reportDragGesture(InjectedDragGestureEvent::Kind::leftDragged, point);
    }
    if (++mouseMoveCounter_ % loggedMoveInterval == 0) {
        logInfo(logTag, "mouse move remote=" + std::to_string(x) + "," + std::to_string(y) + " local=" +
                            pointText(point) + " drag_buttons=" + std::to_string(pressedButtons_.size()));
    }
}

void InputInjector::handleMouseButton(int32_t rawButton, bool down) {
    const auto button = remoteMouseButtonFromRawValue(rawButton);
    if (!button) {
        warnPerRecord("unknown-button", "unknown mouse button=" + std::to_string(rawButton));
        return;
    }
    const Point point = lastPoint_;
    const ClickResult click = updateClickTracker(*button, down, point);
    if (down) {
        pressedButtons_.insert(*button);
    } else {
        pressedButtons_.erase(*button);
    }
    InputEvent event;
    event.location = point;
    event.mouseButton = rawButton;
    switch (*button) {
        case RemoteMouseButton::left:
            event.type = down ? InputEventType::leftMouseDown : InputEventType::leftMouseUp;
            break;
        case RemoteMouseButton::right:
            event.type = down ? InputEventType::rightMouseDown : InputEventType::rightMouseUp;
            break;
        case RemoteMouseButton::middle:
            event.type = down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp;
            break;
    }
    event.flags = modifierFlags();
    event.clickState = click.count;
    if (!post(event)) return;
    if (*button == RemoteMouseButton::left) {
        reportDragGesture(
            down ? InjectedDragGestureEvent::Kind::leftDown : InjectedDragGestureEvent::Kind::leftUp, point);
    }
    if (down && click.count > 1) {
        char distance[32];
        std::snprintf(distance, sizeof distance, "%.2f", click.distance);
        logPerRecord("click",
                     "recognized button=" + std::to_string(rawButton) +
                         " count=" + std::to_string(click.count) +
                         " interval_ms=" + milliseconds(click.intervalSeconds) + " distance=" + distance +
                         " system_interval_ms=" + milliseconds(doubleClickInterval_),
                     clickTag);
    }
    logPerRecord("button", "mouse button=" + std::to_string(rawButton) + " down=" + flagText(down) +
                               " point=" + pointText(point) + " click_count=" + std::to_string(click.count));
}

InputInjector::ClickResult InputInjector::updateClickTracker(RemoteMouseButton button, bool down,
                                                             Point point) {
    const double now = uptime();
    auto found = clickTrackers_.find(button);
    ClickResult result;
    if (down) {
        if (found != clickTrackers_.end() && found->second.completedCount >= 1 &&
            found->second.lastCompletedUptime > 0) {
            const auto& tracker = found->second;
            result.intervalSeconds = std::max(0.0, now - tracker.lastCompletedUptime);
            result.distance = distanceBetween(point, tracker.lastCompletedPoint);
            if (result.intervalSeconds <= doubleClickInterval_ && result.distance <= clickDistanceThreshold) {
                result.count = std::min(tracker.completedCount + 1, 3);
            }
        }
        auto& tracker = clickTrackers_[button];
        tracker.activeCount = result.count;
        tracker.downUptime = now;
        tracker.downPoint = point;
        tracker.dragged = false;
        return result;
    }
    // A release without a press counts as pressed at time 0 at (0, 0).
    auto& tracker = clickTrackers_[button];
    result.count = std::max(tracker.activeCount, 1);
    result.intervalSeconds = std::max(0.0, now - tracker.downUptime);
    result.distance = distanceBetween(point, tracker.downPoint);
    const double holdLimit = std::max(doubleClickInterval_, minimumClickHoldLimitSeconds);
    if (!tracker.dragged && result.distance <= clickDistanceThreshold &&
        result.intervalSeconds <= holdLimit) {
        tracker.completedCount = result.count;
        tracker.lastCompletedUptime = now;
    } else {
        tracker.completedCount = 0;
        tracker.lastCompletedUptime = 0;
    }
    tracker.lastCompletedPoint = point;
    tracker.activeCount = 1;
    tracker.dragged = false;
    return result;
}

void InputInjector::handleMouseWheel(int32_t x, int32_t y, int32_t delta) {
    if (x != 0 || y != 0) lastPoint_ = mapRemotePoint(x, y);
    if (delta == 0) return;
    InputEvent event;
    event.type = InputEventType::scrollWheel;
    event.scrollLines = wheelLines(delta);
    event.flags = modifierFlags();
    post(event);
}

int32_t InputInjector::wheelLines(int32_t delta) {
    constexpr int32_t notch = 120;
    const int32_t lines =
        std::abs(static_cast<int64_t>(delta)) >= notch ? delta / notch : (delta > 0 ? 1 : -1);
    if (std::abs(lines) <= maximumWheelLines) return lines;
    const int32_t clamped = lines > 0 ? maximumWheelLines : -maximumWheelLines;
    logRateLimited("WARN", logTag,
                   "wheel delta clamped delta=" + std::to_string(delta) + " lines=" + std::to_string(clamped),
                   wheelClampLogIntervalSeconds, "input-inject-wheel-clamp");
    return clamped;
}

void InputInjector::handleKey(int32_t scanCode, int32_t virtualKey, int32_t flags) {
    const bool down = (flags & keyDown) != 0;
    const bool extended = (flags & keyExtended) != 0;
    const uint16_t virtualKeyCode = static_cast<uint16_t>(virtualKey);
    const auto keyCode =
        macKeyCode(static_cast<uint16_t>(scanCode), virtualKeyCode, extended, remoteNumLockOn_);
    if (!keyCode) {
        warnPerRecord("unmapped-key", "unmapped key ext=" + flagText(extended) +
                                          " count=" + std::to_string(++unmappedKeyCounter_));
        return;
    }
    if (virtualKeyCode == virtualKeyNumLock) {
        if (down) handleNumLockPress(flags);
        return;
    }
    if (virtualKeyCode == virtualKeyCapsLock) {
        if (down) handleCapsLockPress();
        return;
    }
    const bool repeat = pressedKeys_.count(*keyCode) != 0;
    if (down) {
        pressedKeys_.insert(*keyCode);
    } else {
        pressedKeys_.erase(*keyCode);
    }
    // The peer's Control+C and Control+V stay what they are here (Control is this desktop's
    // shortcut key); the paste still pulls a cached file offer.
    const bool controlHeld = pressedKeys_.count(59) || pressedKeys_.count(62);
    const bool optionOrCommandHeld =
        pressedKeys_.count(58) || pressedKeys_.count(61) || pressedKeys_.count(54) || pressedKeys_.count(55);
    const bool shortcut = (virtualKeyCode == virtualKeyC || virtualKeyCode == virtualKeyV) && controlHeld &&
                          !optionOrCommandHeld;
    if (!postKey(*keyCode, down, modifierFlags())) return;
    ++keyEventCounter_;
    if (down) {
        if (virtualKeyCode == virtualKeyEscape && remoteDragAcknowledgementHandler_) {
            remoteDragAcknowledgementHandler_();
        }
        if (shortcut && virtualKeyCode == virtualKeyV) {
            if (pasteHotkeyHandler_) pasteHotkeyHandler_();
            logPerRecord("paste", "peer Ctrl+V passed on and triggered remote file paste count=" +
                                      std::to_string(++pasteShortcutCounter_));
        } else if (shortcut) {
            logPerRecord("copy", "peer Ctrl+C passed on count=" + std::to_string(++copyShortcutCounter_));
        }
        if (repeat) return;
    }
    logPerRecord("key", "key down=" + flagText(down) + " held=" + std::to_string(pressedKeys_.size()) +
                            " count=" + std::to_string(keyEventCounter_));
}

void InputInjector::handleCapsLockPress() {
    remoteCapsLockOn_ = !remoteCapsLockOn_;
    synchronizeCapsLock("vk-capital");
    logPerRecord("caps-lock",
                 "CapsLock remote state=" + flagText(remoteCapsLockOn_) + " action=flags-changed");
}

void InputInjector::synchronizeCapsLock(const std::string& reason) {
    InputEvent event;
    event.type = InputEventType::flagsChanged;
    event.keyCode = key_codes::capsLock;
    event.flags = modifierFlags();
    post(event);
    logPerRecord("caps-lock-sync", "CapsLock synchronized target=" + flagText(remoteCapsLockOn_) +
                                       " reason=" + reason + " mode=" + std::string(rawString(mode_)));
}

void InputInjector::handleNumLockPress(int32_t flags) {
    const bool before = remoteNumLockOn_;
    const bool advertised = (flags & keyNumLockOn) != 0;
    if ((flags & keyNumLockPresent) && advertised != remoteNumLockOn_) {
        remoteNumLockOn_ = advertised;
    } else {
        remoteNumLockOn_ = !remoteNumLockOn_;
    }
    postKey(key_codes::keypadClear, true, modifierFlags());
    postKey(key_codes::keypadClear, false, modifierFlags());
    logPerRecord("num-lock", "NumLock switched before=" + flagText(before) +
                                 " target=" + flagText(remoteNumLockOn_) + " advertised=" +
                                 ((flags & keyNumLockPresent) ? flagText(advertised) : std::string("-1")) +
                                 " tap=" + flagText((flags & keyTap) != 0) + " action=edge+keypad-clear");
}

void InputInjector::handleSystemKey(int32_t code, int32_t value) {
    const auto key = inputSystemKeyFromRawValue(code);
    if (!key) {
        warnPerRecord("unknown-system-key", "unknown system key=" + std::to_string(code));
        return;
    }
    switch (*key) {
        case InputSystemKey::ctrlAltDelete:
            logPerRecord("system-key", "Ctrl+Alt+Delete has no direct macOS equivalent; ignored");
            break;
        case InputSystemKey::videoRestartRequest:
            logPerRecord("system-key", "remote requested video restart; handled by video/session watchdog");
            break;
        case InputSystemKey::keyboardStateSync:
            synchronizeKeyboardState(static_cast<uint32_t>(value));
            break;
        case InputSystemKey::dragVisualState:
            logPerRecord("drag-visual",
                         "drag visual state=" + flagText(value != 0) + " (overlay not implemented yet)");
            break;
    }
}

void InputInjector::synchronizeKeyboardState(uint32_t word) {
    if (lastSynchronizedKeyboardStateRaw_ == word) {
        logInfoRateLimited(logTag, "keyboard state duplicate suppressed flags=0x" + hex(word),
                           "input-key-state-duplicate-" + std::string(rawString(mode_)), 5.0);
        return;
    }
    lastSynchronizedKeyboardStateRaw_ = word;
    const InputKeyboardStateFlags state{word};
    bringModifierInLine(59, state.contains(InputKeyboardStateFlags::control));
    bringModifierInLine(58, state.contains(InputKeyboardStateFlags::alt));
    bringModifierInLine(56, state.contains(InputKeyboardStateFlags::shift));
    bringModifierInLine(55, state.contains(InputKeyboardStateFlags::windows));
    remoteCapsLockOn_ = state.contains(InputKeyboardStateFlags::capsLock);
    remoteNumLockOn_ = state.contains(InputKeyboardStateFlags::numLock);
    // A desktop whose lock keys cannot be read learns them from the peer, before the
    // synchronisation below would press one on a guess.
    if (mode_ == InputInjectionMode::normal && poster_)
        poster_->adoptPeerLockStates(remoteCapsLockOn_, remoteNumLockOn_);
    synchronizeCapsLock("sync-key-state");
    logPerRecord("key-state", "keyboard state synchronized flags=0x" + hex(word) + " caps=" +
                                  flagText(remoteCapsLockOn_) + " num=" + flagText(remoteNumLockOn_));
}

void InputInjector::bringModifierInLine(uint16_t keyCode, bool wanted) {
    if ((pressedKeys_.count(keyCode) != 0) == wanted) return;
    if (wanted) {
        pressedKeys_.insert(keyCode);
    } else {
        pressedKeys_.erase(keyCode);
    }
    postKey(keyCode, wanted, modifierFlags());
}

void InputInjector::releasePressedInput(const std::string& reason) {
    if (mode_ == InputInjectionMode::normal && !isTrusted()) {
        pressedKeys_.clear();
        pressedButtons_.clear();
        clickTrackers_.clear();
        return;
    }
    if (pressedButtons_.count(RemoteMouseButton::left)) {
        reportDragGesture(InjectedDragGestureEvent::Kind::cancelled, lastPoint_, reason);
    }
    const std::pair<RemoteMouseButton, InputEventType> buttonUps[] = {
        {RemoteMouseButton::left, InputEventType::leftMouseUp},
        {RemoteMouseButton::right, InputEventType::rightMouseUp},
        {RemoteMouseButton::middle, InputEventType::otherMouseUp},
    };
    for (const auto& [button, type] : buttonUps) {
        if (!pressedButtons_.count(button)) continue;
        InputEvent event;
        event.type = type;
        event.location = lastPoint_;
        event.mouseButton = static_cast<int64_t>(button);
        post(event);
    }
    pressedButtons_.clear();
    clickTrackers_.clear();

    std::vector<uint16_t> order(pressedKeys_.begin(), pressedKeys_.end());
    std::stable_partition(order.begin(), order.end(), [](uint16_t code) { return !isModifierKeyCode(code); });
    for (const uint16_t code : order) {
        pressedKeys_.erase(code);
        postKey(code, false, modifierFlags());
    }
    logInfo(logTag, "release all reason=" + reason + " keys=" + std::to_string(order.size()));
}

uint64_t InputInjector::modifierFlags() const {
    const auto held = [&](uint16_t a, uint16_t b) { return pressedKeys_.count(a) || pressedKeys_.count(b); };
    uint64_t flags = 0;
    if (held(54, 55)) flags |= modifierFlags::command;
    if (held(56, 60)) flags |= modifierFlags::shift;
    if (held(58, 61)) flags |= modifierFlags::option;
    if (held(59, 62)) flags |= modifierFlags::control;
    if (remoteCapsLockOn_) flags |= modifierFlags::capsLock;
    return flags;
}

bool InputInjector::postKey(uint16_t keyCode, bool down, uint64_t flags) {
    InputEvent event;
    event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
    event.keyCode = keyCode;
    event.flags = flags;
    return post(event);
}

bool InputInjector::postThroughLoginWindowBridge(const InputEvent& event) {
    const bool down = event.type != InputEventType::keyUp;
    const auto type = std::to_string(static_cast<uint32_t>(event.type));
    // The lines name no key: at the login window the keys are a password.
    if (loginWindowBridge_->postKeyboardKeyCode(event.keyCode, down, static_cast<uint32_t>(event.flags))) {
        if (++loginWindowPostSequence_ <= loginWindowLoggedPacketCount) {
            logInfo(loginWindowBridgeTag, "post ok=1 seq=" + std::to_string(loginWindowPostSequence_) +
                                              " down=" + flagText(down) + " type=" + type + " status=0x" +
                                              hex(static_cast<uint32_t>(loginWindowBridge_->lastStatus())));
        }
        return true;
    }
    logRateLimited("WARN", loginWindowBridgeTag,
                   "post ok=0 type=" + type + " status=0x" +
                       hex(static_cast<uint32_t>(loginWindowBridge_->lastStatus())) +
                       " detail=" + loginWindowBridge_->lastErrorText() + " action=fallback-postToPid",
                   bridgeFallbackWarningIntervalSeconds, "loginwindow-hid-post-fallback");
    return false;
}

bool InputInjector::post(InputEvent event) {
    if (isMouseEventType(event.type)) event.userData = injectedEventTag;
    if (mode_ == InputInjectionMode::loginWindow) {
        if (loginWindowBridge_ && !isMouseEventType(event.type) && postThroughLoginWindowBridge(event))
            return true;
        return postToLoginWindow(event);
    }
    if (poster_ && poster_->post(event)) return true;
    // Not posted: never logged as done by the caller, and told here with a count.
    ++failedPostCounter_;
    logRateLimited("ERROR", logTag,
                   "post failed type=" + std::to_string(static_cast<uint32_t>(event.type)) +
                       " failed=" + std::to_string(failedPostCounter_),
                   keyLogIntervalSeconds, "input-inject-post-failed");
    return false;
}

int32_t InputInjector::resolveLoginWindowTarget(bool forceRefresh) {
    if (!loginWindowPoster_) return 0;
    if (!forceRefresh) {
        if (const auto live = loginWindowPoster_->liveTarget()) return live->pid;
        // Looking costs a walk through every process's descriptors: not for every record.
        if (loginWindowSearchFailedUptime_ &&
            uptime() - *loginWindowSearchFailedUptime_ < loginWindowSearchIntervalSeconds) {
            return 0;
        }
    }
    const auto target = loginWindowPoster_->searchTarget();
    if (target.pid > 1) {
        loginWindowSearchFailedUptime_.reset();
        logInfo(logTag, "LoginWindow target resolved pid=" + std::to_string(target.pid) +
                            " display=" + (target.display.empty() ? "-" : target.display) +
                            " executable=" + (target.executable.empty() ? "-" : target.executable));
        return target.pid;
    }
    loginWindowSearchFailedUptime_ = uptime();
    logMessage("ERROR", logTag,
               "LoginWindow target resolution failed detail=" + loginWindowPoster_->lastErrorText());
    return 0;
}

bool InputInjector::postToLoginWindow(const InputEvent& event) {
    const int32_t pid = resolveLoginWindowTarget(false);
    const auto type = static_cast<uint32_t>(event.type);
    if (pid <= 0) {
        if (injectedPacketCounter_ <= loginWindowLoggedPacketCount) {
            logMessage(
                "ERROR", logTag,
                "LoginWindow event dropped reason=target-process-not-found type=" + std::to_string(type));
        }
        return false;
    }
    const uint64_t sequence = ++loginWindowPostSequence_;
    const bool logged = sequence <= loginWindowLoggedPacketCount;
    const std::string where = " target_pid=" + std::to_string(pid);
    loginWindowPostQueue_->post(
        [poster = loginWindowPoster_, state = loginWindowPostState_, event, sequence, logged, where, type] {
            if (logged) {
                logInfo(logTag, "LoginWindow PID post begin seq=" + std::to_string(sequence) + where +
                                    " type=" + std::to_string(type) +
                                    " cursor=" + (event.location ? pointText(*event.location) : "-") +
                                    " flags=0x" + hex(static_cast<uint32_t>(event.flags)));
            }
            const bool ok = poster->post(event);
            {
                std::lock_guard lock(state->lock);
                state->completedSequence = std::max(state->completedSequence, sequence);
                state->stallLogged = false;
            }
            if (!ok) {
                logRateLimited("WARN", logTag,
                               "LoginWindow PID post failed seq=" + std::to_string(sequence) +
                                   " type=" + std::to_string(type) + " detail=" + poster->lastErrorText(),
                               bridgeFallbackWarningIntervalSeconds, "loginwindow-pid-post-failed");
            }
            if (logged) {
                logInfo(logTag, "LoginWindow PID post complete seq=" + std::to_string(sequence) + where +
                                    " type=" + std::to_string(type));
            }
        });
    std::weak_ptr<LoginWindowPostState> weakState = loginWindowPostState_;
    loginWindowStallCheckQueue_->postAfter(loginWindowPostStallSeconds, [weakState, sequence, where] {
        const auto state = weakState.lock();
        if (!state) return;
        std::lock_guard lock(state->lock);
        if (state->completedSequence >= sequence || state->stallLogged) return;
        state->stallLogged = true;
        logMessage("ERROR", logTag,
                   "LoginWindow PID post timeout seq=" + std::to_string(sequence) + where +
                       " action=input-receive-continues");
    });
    return true;
}

void InputInjector::reportDragGesture(InjectedDragGestureEvent::Kind kind, Point point,
                                      const std::string& reason) {
    if (remoteDragGestureHandler_) remoteDragGestureHandler_({kind, point, reason});
}

}  // namespace kavro
