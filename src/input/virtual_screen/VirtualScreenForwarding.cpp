#include "input/virtual_screen/VirtualScreenForwarding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

int32_t floored(double value) {
    if (!std::isfinite(value)) return 0;
    const double low = std::numeric_limits<int32_t>::min();
    const double high = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp(std::floor(value), low, high));
}

std::string wholePoint(Point point) {
    return std::to_string(static_cast<int64_t>(point.x)) + "," +
           std::to_string(static_cast<int64_t>(point.y));
}

// While the button is held and no offer is armed, or at the release.
constexpr const char* waitingReason = "virtual-screen-waiting-remote-offer";

}  // namespace

std::shared_ptr<VirtualScreenForwarding> VirtualScreenForwarding::create(VirtualScreenForwardingParts parts) {
    return std::shared_ptr<VirtualScreenForwarding>(new VirtualScreenForwarding(std::move(parts)));
}

VirtualScreenForwarding::VirtualScreenForwarding(VirtualScreenForwardingParts parts)
    : hotPath_(std::move(parts.hotPath)),
      pointer_(std::move(parts.pointer)),
      dragGestures_(std::move(parts.dragGestures)),
      dragHandover_(std::move(parts.dragHandover)),
      showMessage_(std::move(parts.showMessage)) {
    if (!showMessage_) showMessage_ = [](const std::string&) {};
}

VirtualScreenForwarding::~VirtualScreenForwarding() {
    remoteDragReturnMonitorTask_.cancel();
}

void VirtualScreenForwarding::onMain(std::function<void(VirtualScreenForwarding&)> body) {
    std::weak_ptr<VirtualScreenForwarding> weak = weak_from_this();
    mainExecutor().post([weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void VirtualScreenForwarding::installOn(VirtualScreenEventRouter& router) {
    // The callbacks keep the hot path alive and reach this object weakly.
    std::weak_ptr<VirtualScreenForwarding> weak = weak_from_this();
    const auto with = [weak](auto member) {
        return [weak, member](const auto& action) {
            auto self = weak.lock();
            return self && (self.get()->*member)(action);
        };
    };
    router.onEnter = with(&VirtualScreenForwarding::handleEnter);
    router.onMove = with(&VirtualScreenForwarding::handleMove);
    router.onButton = with(&VirtualScreenForwarding::handleButton);
    router.onWheel = with(&VirtualScreenForwarding::handleWheel);
    router.onKey = with(&VirtualScreenForwarding::handleKey);
    router.onFlags = with(&VirtualScreenForwarding::handleFlags);
    router.onExit = [weak](const VirtualScreenExitAction& action) {
        if (auto self = weak.lock()) self->handleExit(action);
    };
}

bool VirtualScreenForwarding::handleEnter(const VirtualScreenEnterAction& action) {
    if (!hotPath_->enterRemoteBoundary(action.modifiers)) return false;
    const int32_t x = floored(action.remotePoint.x);
    const int32_t y = floored(action.remotePoint.y);
    {
        auto locked = hotPath_->lock();
        if (!locked.sendMouseMove(x, y, false)) {
            locked.leaveRemoteBoundary("virtual screen entry send failed");
            return false;
        }
    }
    if (action.enteredByLeftFileDrag) {
        if (hotPath_->setRemoteDragVisual(true)) {
            logInfo("VSCREEN][DRAGVIS", "remote visual on reason=file-drag-enter remote=" +
                                            std::to_string(x) + "," + std::to_string(y));
        } else {
            logMessage("WARN", "VSCREEN][DRAGVIS", "remote visual on failed reason=file-drag-enter");
        }
    }
    onRemoteScreen_ = true;
    onMain([action](VirtualScreenForwarding& self) {
        self.applyEntryOnMain(action);
        if (!action.enteredByLeftFileDrag) return;
        if (auto handover = self.dragHandover_.lock()) {
            handover->handleVirtualScreenEntered(action.localPoint, action.remotePoint);
        }
    });
    return true;
}

void VirtualScreenForwarding::applyEntryOnMain(const VirtualScreenEnterAction& action) {
    if (!cursorHidden_) {
        pointer_->setCursorHidden(true);
        cursorHidden_ = true;
    }
    showMessage_((action.enteredByLeftFileDrag ? "正在跨虚拟屏拖动文件（" : "已进入远程虚拟屏（") +
                 sideCharacter(action.direction) + "）");
    logInfo("VSCREEN][ENTER", "main applied remote=" + wholePoint(action.remotePoint) +
                                  " screen=" + rectText(action.screenFrame));
}

bool VirtualScreenForwarding::handleMove(const VirtualScreenMoveAction& action) {
    return hotPath_->lock().sendMouseMove(floored(action.remotePoint.x), floored(action.remotePoint.y),
                                          false);
}

bool VirtualScreenForwarding::handleButton(const VirtualScreenButtonAction& action) {
    const int32_t x = floored(action.remotePoint.x);
    const int32_t y = floored(action.remotePoint.y);
    if (action.button == RemoteMouseButton::left && action.virtualFileDrag) {
        if (action.down) return true;
        if (!hotPath_->settleVirtualFileDropCursor(x, y)) {
            logMessage("WARN", "VSCREEN][FILE_DRAG", "remote drop cursor settle failed; continue HTTP offer");
        }
        const Point remotePoint = action.remotePoint;
        onMain([remotePoint](VirtualScreenForwarding& self) {
            self.showMessage_("文件已投放，继续控制远程虚拟屏");
            std::weak_ptr<VirtualScreenForwarding> weak = self.weak_from_this();
            const auto finished = [weak](bool success) {
                if (auto forwarding = weak.lock()) forwarding->fileOfferFinished(success);
            };
            if (auto handover = self.dragHandover_.lock()) {
                handover->handleVirtualScreenRemoteRelease(remotePoint, finished);
            } else {
                finished(false);
            }
        });
        return true;
    }
    const bool queued = hotPath_->lock().sendMouseButton(x, y, action.button, action.down);
    if (action.button == RemoteMouseButton::left) {
        const bool down = action.down;
        onMain([down](VirtualScreenForwarding& self) {
            auto gestures = self.dragGestures_.lock();
            if (!gestures) return;
            if (down) {
                gestures->beginControllerGesture(true);
            } else {
                gestures->handleControllerMouseUp(self.pointer_->location().value_or(Point{}), true);
            }
        });
    }
    return queued;
}

bool VirtualScreenForwarding::handleWheel(const VirtualScreenWheelAction& action) {
    return hotPath_->lock().sendWheel(action.delta, floored(action.remotePoint.x),
                                      floored(action.remotePoint.y));
}

bool VirtualScreenForwarding::handleKey(const VirtualScreenKeyAction& action) {
    // A repeated key is one more press.
    auto locked = hotPath_->lock();
    if (!locked.sendKey(action.descriptor, action.down)) return false;
    locked.modifierState().capsLockOn = action.modifierSnapshot.capsLockOn;
    locked.modifierState().numLockOn = action.modifierSnapshot.numLockOn;
    return true;
}

bool VirtualScreenForwarding::handleFlags(const VirtualScreenFlagsAction& action) {
    if (action.synchronizeOnly) {
        if (!hotPath_->synchronizeModifiers(action.modifierSnapshot)) return false;
    }
    auto locked = hotPath_->lock();
    if (!action.synchronizeOnly && action.down && !locked.sendKey(action.descriptor, *action.down))
        return false;
    locked.modifierState().capsLockOn = action.modifierSnapshot.capsLockOn;
    locked.modifierState().numLockOn = action.modifierSnapshot.numLockOn;
    return true;
}

void VirtualScreenForwarding::handleExit(const VirtualScreenExitAction& action) {
    onRemoteScreen_ = false;
    if (action.enteredByLeftFileDrag) {
        const bool ok = hotPath_->setRemoteDragVisual(false);
        logInfo("VSCREEN][DRAGVIS", "remote visual off reason=virtual-screen-exit ok=" + flagText(ok) +
                                        " detail=" + action.reason);
    } else if (action.leftButtonStillDown) {
        // A drag started on the peer is carried back: its button stays down there until the local release.
        onMain([action](VirtualScreenForwarding& self) { self.takeOverRemoteDrag(action); });
        return;
    }
    hotPath_->lock().leaveRemoteBoundary("virtual screen: " + action.reason);
    onMain([action](VirtualScreenForwarding& self) {
        self.applyExitOnMain(action);
        if (!action.enteredByLeftFileDrag || !action.leftButtonStillDown) return;
        if (auto handover = self.dragHandover_.lock()) handover->handleVirtualScreenReturned(action.reason);
    });
}

void VirtualScreenForwarding::applyExitOnMain(const VirtualScreenExitAction& action) {
    const Point point = action.localReturnPoint;
    pointer_->warpCursor(point);
    pointer_->associateMouseAndCursor(true);
    pointer_->warpCursor(point);
    showHiddenCursor();
    showMessage_("已返回本地屏幕");
    logInfo("VSCREEN][EXIT", "main applied reason=" + action.reason + " cursor_quartz=" + wholePoint(point) +
                                 " return_anchor=mapped-edge handoff=warp-associate-warp");
}

void VirtualScreenForwarding::takeOverRemoteDrag(const VirtualScreenExitAction& action) {
    if (auto gestures = dragGestures_.lock())
        gestures->handlePointerReturnedToLocalScreen("virtual-screen return edge");
    applyExitOnMain(action);
    startRemoteDragReturnMonitor();
    logInfo("VSCREEN][REMOTE_DRAG",
            "takeover armed reason=" + action.reason + " local=" + wholePoint(action.localReturnPoint));
}

void VirtualScreenForwarding::startRemoteDragReturnMonitor() {
    remoteDragReturnMonitorTask_.cancel();
    remoteDragReturnMonitorRunning_ = true;
    const uint64_t monitor = ++remoteDragReturnMonitor_;
    std::weak_ptr<VirtualScreenForwarding> weak = weak_from_this();
    remoteDragReturnMonitorTask_ = mainExecutor().postAfter(0, [weak, monitor] {
        if (auto self = weak.lock()) self->remoteDragReturnPass(monitor);
    });
}

void VirtualScreenForwarding::remoteDragReturnPass(uint64_t monitor) {
    if (!remoteDragReturnMonitorRunning_ || monitor != remoteDragReturnMonitor_) return;
    auto gestures = dragGestures_.lock();
    if (pointer_->isLeftButtonDown()) {
        if (gestures && gestures->role() == SessionRole::controller &&
            gestures->hasArmedPendingRemoteDrag()) {
            setRemoteFileCursor(true, "virtual-screen-remote-offer-armed");
        } else {
            setRemoteFileCursor(false, waitingReason);
        }
        std::weak_ptr<VirtualScreenForwarding> weak = weak_from_this();
        remoteDragReturnMonitorTask_ =
            mainExecutor().postAfter(remoteDragMonitorIntervalSeconds, [weak, monitor] {
                if (auto self = weak.lock()) self->remoteDragReturnPass(monitor);
            });
        return;
    }
    setRemoteFileCursor(false, waitingReason);
    const Point location = pointer_->location().value_or(Point{});
    const bool consumed = gestures && gestures->handleControllerMouseUp(location, false);
    hotPath_->lock().leaveRemoteBoundary("virtual-screen-remote-drag-mouse-up");
    setRemoteFileCursor(false, "virtual-screen-remote-drag-mouse-up");
    logInfo("VSCREEN][REMOTE_DRAG",
            "mouse-up local=" + wholePoint(location) + " consumed=" + flagText(consumed));
    remoteDragReturnMonitorRunning_ = false;
    remoteDragReturnMonitorTask_ = {};
}

void VirtualScreenForwarding::setRemoteFileCursor(bool active, const std::string& reason) {
    if (active) {
        pointer_->setCursorShape(platform::GlobalCursorShape::dragCopy);
        if (!remoteFileDragCursorActive_) {
            remoteFileDragCursorActive_ = true;
            logInfo("VSCREEN][CURSOR", "mac remote-file cursor=dragCopy reason=" + reason);
        }
        return;
    }
    if (!remoteFileDragCursorActive_) return;
    remoteFileDragCursorActive_ = false;
    pointer_->setCursorShape(platform::GlobalCursorShape::arrow);
    logInfo("VSCREEN][CURSOR", "mac remote-file cursor=arrow reason=" + reason);
}

void VirtualScreenForwarding::resetRemoteFileCursor(const std::string& reason) {
    remoteDragReturnMonitorTask_.cancel();
    remoteDragReturnMonitorTask_ = {};
    if (std::exchange(remoteDragReturnMonitorRunning_, false)) {
        // The peer still holds the drag's button for a release that will no longer be watched.
        hotPath_->lock().leaveRemoteBoundary("virtual-screen-remote-drag-cancelled: " + reason);
        logInfo("VSCREEN][REMOTE_DRAG", "monitor cancelled; peer button released reason=" + reason);
    }
    setRemoteFileCursor(false, reason);
}

void VirtualScreenForwarding::showHiddenCursor() {
    if (!cursorHidden_) return;
    pointer_->setCursorHidden(false);
    cursorHidden_ = false;
}

void VirtualScreenForwarding::restoreLocalCursor() {
    resetRemoteFileCursor("restore-cursor");
    showHiddenCursor();
    pointer_->associateMouseAndCursor(true);
}

void VirtualScreenForwarding::fileOfferFinished(bool success) {
    const bool ok = hotPath_->setRemoteDragVisual(false);
    logInfo("VSCREEN][DRAGVIS", "remote visual off reason=file-offer-finished success=" + flagText(success) +
                                    " ok=" + flagText(ok) + " stay_remote=1");
}

}  // namespace kavro
