#include "input/RemoteInputCaptureView.h"

#include <algorithm>
#include <cmath>

#include "base/Text.h"
#include "model/KeyCodes.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

std::string screenPointText(Point point) {
    return std::to_string(static_cast<int64_t>(std::trunc(point.x))) + "," +
           std::to_string(static_cast<int64_t>(std::trunc(point.y)));
}

RemotePoint truncated(Point point) {
    return {static_cast<int32_t>(std::trunc(point.x)), static_cast<int32_t>(std::trunc(point.y))};
}

bool positive(Size size) {
    return size.width > 0 && size.height > 0;
}

// Keys whose presses and releases this view handles as modifier changes.
bool isModifierChange(const std::optional<WindowsKeyDescriptor>& descriptor) {
    if (!descriptor || !descriptor->modifierRole) return false;
    return *descriptor->modifierRole != RemoteModifierRole::numLock;
}

std::optional<WindowsKeyDescriptor> descriptorOf(const platform::InputCaptureKeyEvent& event) {
    if (!event.keyCode) return std::nullopt;
    return windowsKeyDescriptor(*event.keyCode);
}

}  // namespace

std::shared_ptr<RemoteInputCaptureView> RemoteInputCaptureView::create(
    std::weak_ptr<InputSessionController> controller, std::shared_ptr<RemoteDragGestures> dragDropController,
    std::shared_ptr<VideoFramePresenter> videoPresenter,
    std::shared_ptr<platform::GlobalPointer> globalPointer,
    std::weak_ptr<const VirtualScreenInputHold> virtualScreen) {
    return std::shared_ptr<RemoteInputCaptureView>(new RemoteInputCaptureView(
        std::move(controller), std::move(dragDropController), std::move(videoPresenter),
        std::move(globalPointer), std::move(virtualScreen)));
}

RemoteInputCaptureView::RemoteInputCaptureView(std::weak_ptr<InputSessionController> controller,
                                               std::shared_ptr<RemoteDragGestures> dragDropController,
                                               std::shared_ptr<VideoFramePresenter> videoPresenter,
                                               std::shared_ptr<platform::GlobalPointer> globalPointer,
                                               std::weak_ptr<const VirtualScreenInputHold> virtualScreen)
    : controller_(std::move(controller)),
      dragDropController_(dragDropController ? std::move(dragDropController)
                                             : std::make_shared<InactiveRemoteDragGestures>()),
      videoPresenter_(std::move(videoPresenter)),
      globalPointer_(std::move(globalPointer)),
      virtualScreen_(std::move(virtualScreen)) {}

RemoteInputCaptureView::~RemoteInputCaptureView() {
    cancelPoll();
    cancelFallbackRelease();
}

void RemoteInputCaptureView::attach(platform::InputCaptureSurface* surface) {
    surface_ = surface;
}

// MARK: geometry

VideoViewportMapping RemoteInputCaptureView::mapping() const {
    VideoViewportMapping mapping;
    if (surface_) mapping.viewBounds = surface_->bounds();
    mapping.streamSize = streamSize_;
    mapping.desktopSize = desktopSize_;
    if (videoPresenter_) mapping.viewport = videoPresenter_->viewportSnapshot();
    return mapping;
}

std::optional<RemotePoint> RemoteInputCaptureView::remotePointOfEvent(Point viewPoint) const {
    if (!enabled_ || !positive(streamSize_) || !positive(desktopSize_)) return std::nullopt;
    const auto point = mapping().remotePoint(viewPoint);
    if (!point) return std::nullopt;
    return truncated(*point);
}

bool RemoteInputCaptureView::isInsideView(Point screenPoint) const {
    if (!surface_ || !surface_->hasWindow()) return false;
    const auto viewPoint = surface_->viewPointFromScreen(screenPoint);
    return viewPoint && surface_->bounds().contains(*viewPoint);
}

bool RemoteInputCaptureView::isKeyWindow() const {
    return surface_ && surface_->isKeyWindow();
}

std::shared_ptr<InputHotPathSink> RemoteInputCaptureView::hotPath() const {
    auto controller = controller_.lock();
    return controller ? controller->hotPath() : nullptr;
}

bool RemoteInputCaptureView::virtualScreenHoldsInput() const {
    const auto virtualScreen = virtualScreen_.lock();
    return virtualScreen && virtualScreen->isOnRemoteScreen();
}

// MARK: remote content

void RemoteInputCaptureView::leaveRemoteContent(const std::string& reason) {
    if (!remoteContentActive_) return;
    remoteContentActive_ = false;
    modifierKeyCodesDown_.clear();
    preciseWheelRemainder_ = 0;
    // The boundary is the virtual screen's now; it leaves it when it gives the input back.
    if (virtualScreenHoldsInput()) return;
    if (auto sink = hotPath()) sink->lock().leaveRemoteBoundary(reason);
}

void RemoteInputCaptureView::enterRemoteContentIfNeeded() {
    if (dragFallbackReleaseTask_) {
        cancelFallbackRelease();
        logInfo("DRAG][FALLBACK_RELEASE", "cancelled because pointer re-entered remote surface");
    }
    // Crossing events can reach the window before the virtual screen's grab takes effect.
    if (virtualScreenHoldsInput()) {
        leaveRemoteContent("virtual screen holds input");
        return;
    }
    auto controller = controller_.lock();
    if (enabled_ && controller && controller->isRemoteInputActive() && isKeyWindow()) {
        if (remoteContentActive_) return;
        remoteContentActive_ = true;
        surface_->makeFirstResponder();
        controller->hotPath()->enterRemoteBoundary(
            RemoteModifierState::fromModifierFlags(surface_->currentModifierFlags(), numLockOn_));
        return;
    }
    leaveRemoteContent("window/input not active");
}

// MARK: pointer

void RemoteInputCaptureView::handlePointer(const platform::InputCapturePointerEvent& event) {
    const VideoViewportMapping currentMapping = mapping();
    std::optional<Point> point = currentMapping.remotePoint(event.viewPoint);
    if (!point) {
        if (!leftButtonGestureActive_) {
            leaveRemoteContent("mouse left remote surface");
            return;
        }
        point = currentMapping.clampedRemotePoint(event.viewPoint);
        if (!point) {
            beginRemoteDragTakeover("mouse-left-capture-surface-during-drag");
            return;
        }
        if (!leftDragLetterboxClamped_) {
            leftDragLetterboxClamped_ = true;
            logInfo("INPUT][DRAG", "surface clamp begin");
        }
    } else if (leftDragLetterboxClamped_) {
        leftDragLetterboxClamped_ = false;
        logInfo("INPUT][DRAG", "surface clamp end");
    }
    enterRemoteContentIfNeeded();
    if (!remoteContentActive_) return;
    const RemotePoint remote = truncated(*point);
    if (auto sink = hotPath()) sink->lock().sendMouseMove(remote.x, remote.y, false);
}

void RemoteInputCaptureView::mouseEntered(const platform::InputCapturePointerEvent& event) {
    updateRemoteFileDragCursor(event.screenPoint);
    handlePointer(event);
}

void RemoteInputCaptureView::mouseMoved(const platform::InputCapturePointerEvent& event) {
    updateRemoteFileDragCursor(event.screenPoint);
    handlePointer(event);
}

void RemoteInputCaptureView::mouseDragged(const platform::InputCapturePointerEvent& event) {
    if (localFileDragActive_) return;
    updateRemoteFileDragCursor(event.screenPoint);
    handlePointer(event);
}

void RemoteInputCaptureView::otherMouseDragged(const platform::InputCapturePointerEvent& event) {
    handlePointer(event);
}

void RemoteInputCaptureView::mouseExited(const platform::InputCapturePointerEvent& event) {
    if (!leftButtonGestureActive_) {
        leaveRemoteContent("mouse left video surface");
        return;
    }
    if (isInsideView(event.screenPoint)) return;
    beginRemoteDragTakeover("pointer-left-capture-surface");
    updateRemoteFileDragCursor(event.screenPoint);
}

// MARK: buttons

bool RemoteInputCaptureView::sendButton(RemoteMouseButton button, bool down, Point viewPoint) {
    const auto point = remotePointOfEvent(viewPoint);
    if (!point) {
        leaveRemoteContent("mouse button outside remote surface");
        return false;
    }
    enterRemoteContentIfNeeded();
    if (!remoteContentActive_) return false;
    auto sink = hotPath();
    return sink && sink->lock().sendMouseButton(point->x, point->y, button, down);
}

bool RemoteInputCaptureView::mouseDown(const platform::InputCapturePointerEvent& event) {
    if (surface_) surface_->makeKeyWindow();
    cancelFallbackRelease();
    setRemoteFileDragCursor(false, "new-mouse-down");
    remoteDragTakeoverActive_ = false;
    leftDragLetterboxClamped_ = false;
    leftReleaseSent_ = false;
    leftButtonGestureActive_ = remotePointOfEvent(event.viewPoint).has_value();
    dragDropController_->beginControllerGesture(leftButtonGestureActive_);
    globalLeftMouseUpMonitor_.reset();
    if (leftButtonGestureActive_ && !dragGesturePollTask_) startPoll();
    if (sendButton(RemoteMouseButton::left, true, event.viewPoint)) return true;
    cancelPoll();
    leftButtonGestureActive_ = false;
    return false;
}

bool RemoteInputCaptureView::mouseUp(const platform::InputCapturePointerEvent& event) {
    const Point screenPoint = event.screenPoint;
    if (isInsideView(screenPoint)) {
        // The poll or the global monitor may have seen this release first.
        const bool sent = leftReleaseSent_ || sendLeftReleaseAt(screenPoint);
        finishLeftGesture(true, "view-mouse-up", screenPoint);
        return sent;
    }
    finishLeftGesture(false, "view-mouse-up", screenPoint);
    scheduleFallbackRelease();
    return false;
}

bool RemoteInputCaptureView::rightMouseDown(const platform::InputCapturePointerEvent& event) {
    if (surface_) surface_->makeKeyWindow();
    return sendButton(RemoteMouseButton::right, true, event.viewPoint);
}

bool RemoteInputCaptureView::rightMouseUp(const platform::InputCapturePointerEvent& event) {
    return sendButton(RemoteMouseButton::right, false, event.viewPoint);
}

bool RemoteInputCaptureView::otherMouseDown(const platform::InputCapturePointerEvent& event) {
    if (surface_) surface_->makeKeyWindow();
    if (event.buttonNumber != 2) return false;
    return sendButton(RemoteMouseButton::middle, true, event.viewPoint);
}

bool RemoteInputCaptureView::otherMouseUp(const platform::InputCapturePointerEvent& event) {
    if (event.buttonNumber != 2) return false;
    return sendButton(RemoteMouseButton::middle, false, event.viewPoint);
}

bool RemoteInputCaptureView::sendLeftReleaseAt(Point screenPoint) {
    if (!surface_) return false;
    const auto viewPoint = surface_->viewPointFromScreen(screenPoint);
    if (!viewPoint) return false;
    const auto point = mapping().clampedRemotePoint(*viewPoint);
    if (!point) return false;
    const RemotePoint remote = truncated(*point);
    auto sink = hotPath();
    const bool sent =
        sink && sink->lock().sendMouseButton(remote.x, remote.y, RemoteMouseButton::left, false);
    leftReleaseSent_ = leftReleaseSent_ || sent;
    return sent;
}

void RemoteInputCaptureView::finishLeftGesture(bool inside, const std::string& source, Point screenPoint) {
    if (!leftButtonGestureActive_) return;
    cancelPoll();
    globalLeftMouseUpMonitor_.reset();
    const bool consumed = dragDropController_->handleControllerMouseUp(screenPoint, inside);
    if (!inside || consumed) {
        // The hot path's boundary stays: the fallback release or the next entry settles it.
        remoteContentActive_ = false;
        modifierKeyCodesDown_.clear();
        preciseWheelRemainder_ = 0;
    }
    leftButtonGestureActive_ = false;
    leftDragLetterboxClamped_ = false;
    setRemoteFileDragCursor(false, source);
    const bool takeover = remoteDragTakeoverActive_;
    remoteDragTakeoverActive_ = false;
    logInfo("DRAG][MOUSE_UP", "source=" + source + " outside=" + flagText(!inside) + " takeover=" +
                                  flagText(takeover) + " point=" + screenPointText(screenPoint));
}

// MARK: drag takeover

void RemoteInputCaptureView::beginRemoteDragTakeover(const std::string& reason) {
    if (!leftButtonGestureActive_) return;
    if (!remoteDragTakeoverActive_) {
        remoteDragTakeoverActive_ = true;
        dragDropController_->handlePointerReturnedToLocalScreen(reason);
        if (globalPointer_) updateRemoteFileDragCursor(globalPointer_->location());
        logInfo("DRAG][TAKEOVER", "begin reason=" + reason);
    }
    if (!globalLeftMouseUpMonitor_ && globalPointer_) {
        std::weak_ptr<RemoteInputCaptureView> weak = weak_from_this();
        globalLeftMouseUpMonitor_ = globalPointer_->addLeftMouseUpMonitor([weak] {
            mainExecutor().post([weak] {
                if (auto view = weak.lock()) view->handleGlobalLeftMouseUp();
            });
        });
    }
    if (!dragGesturePollTask_) startPoll();
}

void RemoteInputCaptureView::startPoll() {
    std::weak_ptr<RemoteInputCaptureView> weak = weak_from_this();
    dragGesturePollTask_ = mainExecutor().postAfter(pollIntervalSeconds, [weak] {
        if (auto view = weak.lock()) view->pollTick();
    });
}

void RemoteInputCaptureView::pollTick() {
    if (!leftButtonGestureActive_ || !globalPointer_) {
        dragGesturePollTask_.reset();
        return;
    }
    const Point location = globalPointer_->location();
    const bool inside = isInsideView(location);
    updateRemoteFileDragCursor(location);
    if (!inside) beginRemoteDragTakeover("poll-pointer-outside-capture-surface");
    if (globalPointer_->pressedMouseButtons() & platform::GlobalPointer::leftButton) {
        startPoll();
        return;
    }
    dragGesturePollTask_.reset();
    endLeftGestureAt(location, inside, "pressed-buttons-poll");
}

void RemoteInputCaptureView::endLeftGestureAt(Point location, bool inside, const std::string& source) {
    if (inside) {
        sendLeftReleaseAt(location);
        finishLeftGesture(true, source, location);
    } else {
        finishLeftGesture(false, source, location);
        scheduleFallbackRelease();
    }
}

void RemoteInputCaptureView::handleGlobalLeftMouseUp() {
    if (!leftButtonGestureActive_ || !globalPointer_) return;
    const Point location = globalPointer_->location();
    const bool inside = isInsideView(location);
    endLeftGestureAt(location, inside, "global-monitor");
    logInfo("DRAG][GLOBAL_UP",
            "captured mouse-up outside=" + flagText(!inside) + " point=" + screenPointText(location));
}

void RemoteInputCaptureView::scheduleFallbackRelease() {
    cancelFallbackRelease();
    std::weak_ptr<RemoteInputCaptureView> weak = weak_from_this();
    dragFallbackReleaseTask_ = mainExecutor().postAfter(fallbackReleaseDelaySeconds, [weak] {
        auto view = weak.lock();
        if (!view) return;
        auto sink = view->hotPath();
        const bool ok = sink && sink->queueTerminalLeftRelease();
        view->leaveRemoteContent("remote drag mouse-up fallback release");
        logInfo("DRAG][FALLBACK_RELEASE", "completed after metadata grace window repair_ok=" + flagText(ok));
        view->dragFallbackReleaseTask_.reset();
    });
}

void RemoteInputCaptureView::cancelPoll() {
    if (dragGesturePollTask_) dragGesturePollTask_->cancel();
    dragGesturePollTask_.reset();
}

void RemoteInputCaptureView::cancelFallbackRelease() {
    if (dragFallbackReleaseTask_) dragFallbackReleaseTask_->cancel();
    dragFallbackReleaseTask_.reset();
}

// MARK: cursor

void RemoteInputCaptureView::updateRemoteFileDragCursor(Point screenPoint) {
    const bool wanted = dragDropController_->role() == SessionRole::controller &&
                        dragDropController_->hasArmedPendingRemoteDrag() && leftButtonGestureActive_ &&
                        !isInsideView(screenPoint);
    if (wanted) {
        setRemoteFileDragCursor(true, "remote-file-offer-armed");
    } else {
        setRemoteFileDragCursor(false, "remote-file-cursor-not-needed");
    }
}

void RemoteInputCaptureView::setRemoteFileDragCursor(bool active, const std::string& reason) {
    if (active) {
        if (surface_) surface_->setCursor(platform::InputCaptureCursor::dragCopy);
        if (macRemoteFileDragCursorActive_) return;
        macRemoteFileDragCursorActive_ = true;
        logInfo("DRAG][CURSOR", "mac remote-file cursor=dragCopy reason=" + reason);
        return;
    }
    if (!macRemoteFileDragCursorActive_) return;
    macRemoteFileDragCursorActive_ = false;
    if (surface_) surface_->setCursor(platform::InputCaptureCursor::arrow);
    logInfo("DRAG][CURSOR", "mac remote-file cursor=arrow reason=" + reason);
}

// MARK: wheel

int32_t RemoteInputCaptureView::wheelDelta(const platform::InputCaptureWheelEvent& event) {
    int64_t notches = 0;
    if (event.hasPreciseDeltas) {
        preciseWheelRemainder_ += event.deltaY;
        notches = static_cast<int64_t>(std::trunc(preciseWheelRemainder_ / preciseScrollPointsPerNotch));
        if (notches == 0) return 0;
        preciseWheelRemainder_ -= static_cast<double>(notches) * preciseScrollPointsPerNotch;
    } else {
        // std::round takes halves away from zero; huge deltas are clamped below anyway.
        notches = static_cast<int64_t>(std::clamp(std::round(event.deltaY), -1e6, 1e6));
        if (notches == 0) return 0;
    }
    return static_cast<int32_t>(
        std::clamp<int64_t>(notches * wheelUnitsPerNotch, -maximumWheelDelta, maximumWheelDelta));
}

bool RemoteInputCaptureView::scrollWheel(const platform::InputCaptureWheelEvent& event) {
    const auto point = remotePointOfEvent(event.viewPoint);
    if (!point) {
        leaveRemoteContent("wheel outside remote surface");
        return false;
    }
    enterRemoteContentIfNeeded();
    if (!remoteContentActive_) return false;
    const int32_t delta = wheelDelta(event);
    if (delta == 0) return true;
    auto sink = hotPath();
    return sink && sink->lock().sendWheel(delta, point->x, point->y);
}

// MARK: keys

bool RemoteInputCaptureView::isReservedShortcut(const platform::InputCaptureKeyEvent& event) {
    const uint64_t flags = event.modifierFlags;
    if (!(flags & modifierFlags::control) || !(flags & modifierFlags::option) || !event.keyCode) return false;
    switch (*event.keyCode) {
        case 29:  // 0
            return true;
        case 109:  // F10
        case 103:  // F11
            // Control+Alt+F10 and F11 switch the virtual terminal before any window sees them.
            return (flags & modifierFlags::shift) != 0;
        default:
            return false;
    }
}

bool RemoteInputCaptureView::claimsKeyEquivalent(const platform::InputCaptureKeyEvent& event) {
    if (!enabled_ || !remoteContentActive_ || !isKeyWindow()) return false;
    return !isReservedShortcut(event) && descriptorOf(event).has_value();
}

bool RemoteInputCaptureView::keyDown(const platform::InputCaptureKeyEvent& event) {
    if (event.keyCode == key_codes::escape) {
        setRemoteFileDragCursor(false, "escape");
        cancelDragGesture("escape");
    }
    if (isModifierChange(descriptorOf(event))) return handleModifierKey(event, true);
    return handleKey(event, true);
}

bool RemoteInputCaptureView::keyUp(const platform::InputCaptureKeyEvent& event) {
    if (isModifierChange(descriptorOf(event))) return handleModifierKey(event, false);
    return handleKey(event, false);
}

bool RemoteInputCaptureView::handleKey(const platform::InputCaptureKeyEvent& event, bool down) {
    if (!claimsKeyEquivalent(event)) return false;
    const auto descriptor = descriptorOf(event);
    if (descriptor->modifierRole == RemoteModifierRole::numLock && down && !event.isRepeat)
        numLockOn_ = !numLockOn_;
    auto sink = hotPath();
    if (!sink) return false;
    const bool sent = sink->lock().sendKey(*descriptor, down);
    storeLockStates(event.modifierFlags);
    return sent;
}

bool RemoteInputCaptureView::handleModifierKey(const platform::InputCaptureKeyEvent& event, bool pressed) {
    if (!enabled_ || !remoteContentActive_ || !isKeyWindow()) return false;
    const auto descriptor = descriptorOf(event);
    auto sink = hotPath();
    if (!sink) return false;
    // Held modifiers repeat on some keymaps; the peer has the press already.
    if (event.isRepeat) return true;
    if (descriptor->modifierRole == RemoteModifierRole::capsLock) {
        modifierKeyCodesDown_.erase(descriptor->macKeyCode);
        // The lock toggles on the press; its release changes nothing.
        if (!pressed) return true;
        return sink->synchronizeModifiers(
            RemoteModifierState::fromModifierFlags(event.modifierFlags, numLockOn_));
    }
    if (pressed) {
        modifierKeyCodesDown_.insert(descriptor->macKeyCode);
    } else {
        modifierKeyCodesDown_.erase(descriptor->macKeyCode);
    }
    const bool sent = sink->lock().sendKey(*descriptor, pressed);
    storeLockStates(event.modifierFlags);
    return sent;
}

void RemoteInputCaptureView::storeLockStates(uint64_t flags) {
    auto sink = hotPath();
    if (!sink) return;
    auto locked = sink->lock();
    locked.modifierState().capsLockOn = (flags & modifierFlags::capsLock) != 0;
    locked.modifierState().numLockOn = numLockOn_;
}

// MARK: window

void RemoteInputCaptureView::cancelDragGesture(const std::string& reason) {
    dragDropController_->cancelGesture(reason, true);
    dragDropController_->clearControllerGestureFlags();
}

void RemoteInputCaptureView::movedToWindow(bool hasWindow) {
    if (!hasWindow) leaveRemoteContent("window detached");
}

void RemoteInputCaptureView::windowDidResignKey() {
    if (virtualScreenHoldsInput()) {
        // Our own grab took the focus; the window is the user's again when it ends.
        leaveRemoteContent("window lost focus");
        logInfo("INPUT][FOCUS", "window focus loss ignored: the virtual screen holds input");
        return;
    }
    if (leftButtonGestureActive_) {
        beginRemoteDragTakeover("window-lost-focus-during-drag");
        return;
    }
    cancelDragGesture("window lost focus");
    leaveRemoteContent("window lost focus");
}

void RemoteInputCaptureView::windowWillClose() {
    cancelDragGesture("window closing");
    cancelPoll();
    cancelFallbackRelease();
    globalLeftMouseUpMonitor_.reset();
    leftButtonGestureActive_ = false;
    remoteDragTakeoverActive_ = false;
    setRemoteFileDragCursor(false, "window-closing");
    leaveRemoteContent("window closing");
}

void RemoteInputCaptureView::configure(bool enabled, Size streamSize, Size desktopSize) {
    const bool wasEnabled = enabled_;
    enabled_ = enabled;
    streamSize_ = streamSize;
    desktopSize_ = desktopSize;
    if (enabled) return;
    if (wasEnabled) leaveRemoteContent("input disabled");
    preciseWheelRemainder_ = 0;
    setRemoteFileDragCursor(false, "input-disabled");
}

void RemoteInputCaptureView::teardown() {
    cancelPoll();
    cancelFallbackRelease();
    globalLeftMouseUpMonitor_.reset();
    leftButtonGestureActive_ = false;
    leftDragLetterboxClamped_ = false;
    remoteDragTakeoverActive_ = false;
    localFileDragActive_ = false;
    setRemoteFileDragCursor(false, "input-view-dismantled");
    cancelDragGesture("input view dismantled");
    leaveRemoteContent("input view dismantled");
}

void RemoteInputCaptureView::surfaceWillBeDestroyed() {
    teardown();
    surface_ = nullptr;
}

// MARK: local file drags

bool RemoteInputCaptureView::isDragOverRemoteVideo(const platform::InputCaptureFileDrag& drag) {
    return !drag.fileURLs.empty() && dragDropController_->isPointInsideRemoteVideo(drag.viewPoint, mapping());
}

platform::InputCaptureDragOperation RemoteInputCaptureView::draggingEntered(
    const platform::InputCaptureFileDrag& drag) {
    localFileDragActive_ = true;
    cancelDragGesture("local-files-drag-entered-remoteview");
    leaveRemoteContent("local Finder drag entered");
    return draggingUpdated(drag);
}

platform::InputCaptureDragOperation RemoteInputCaptureView::draggingUpdated(
    const platform::InputCaptureFileDrag& drag) {
    const bool over = isDragOverRemoteVideo(drag);
    dragDropController_->updateLocalDragHover(true, over);
    return over ? platform::InputCaptureDragOperation::copy : platform::InputCaptureDragOperation::none;
}

void RemoteInputCaptureView::draggingExited() {
    localFileDragActive_ = false;
    dragDropController_->updateLocalDragHover(false, false);
}

bool RemoteInputCaptureView::prepareForDragOperation(const platform::InputCaptureFileDrag& drag) {
    return isDragOverRemoteVideo(drag);
}

bool RemoteInputCaptureView::performDragOperation(const platform::InputCaptureFileDrag& drag) {
    const bool result = !drag.fileURLs.empty() && dragDropController_->handleLocalFilesDropped(
                                                      drag.fileURLs, drag.viewPoint, mapping());
    localFileDragActive_ = false;
    dragDropController_->updateLocalDragHover(false, false);
    return result;
}

void RemoteInputCaptureView::concludeDragOperation() {
    draggingExited();
}

}  // namespace kavro
