#include "input/virtual_screen/VirtualScreenEventRouter.h"

#include <algorithm>
#include <cmath>

#include "base/SynchronousTask.h"
#include "base/Text.h"
#include "base/ThreadPoolExecutor.h"
#include "model/KeyCodes.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

using platform::GlobalInputEvent;
using Type = platform::GlobalInputEventType;

std::string whole(double value) {
    return std::isfinite(value) ? std::to_string(static_cast<int64_t>(value)) : "0";
}

std::string pointText(Point point) {
    return whole(point.x) + "," + whole(point.y);
}

bool isDragType(Type type) {
    return type == Type::leftMouseDragged || type == Type::rightMouseDragged ||
           type == Type::otherMouseDragged;
}

// A coordinate that is negative or undefined becomes 0.
double clampCoordinate(double value, double limit) {
    if (!(value > 0)) return 0;
    return std::min(value, std::max(limit, 0.0));
}

}  // namespace

std::shared_ptr<VirtualScreenEventRouter> VirtualScreenEventRouter::create(
    std::shared_ptr<VirtualScreenFileDragBridge> bridge, std::shared_ptr<VirtualScreenPointer> pointer,
    std::shared_ptr<Executor> queue) {
    if (!queue) queue = std::make_shared<SerialQueue>("com.kavro.virtualscreen.router");
    return std::shared_ptr<VirtualScreenEventRouter>(
        new VirtualScreenEventRouter(std::move(bridge), std::move(pointer), std::move(queue)));
}

VirtualScreenEventRouter::VirtualScreenEventRouter(std::shared_ptr<VirtualScreenFileDragBridge> bridge,
                                                   std::shared_ptr<VirtualScreenPointer> pointer,
                                                   std::shared_ptr<Executor> queue)
    : queue_(std::move(queue)), fileDragBridge_(std::move(bridge)), pointer_(std::move(pointer)) {}

bool VirtualScreenEventRouter::handleSynchronously(const GlobalInputEvent& event) {
    bool swallowed = false;
    runSynchronously(*queue_, [&] { swallowed = handle(event); });
    return swallowed;
}

void VirtualScreenEventRouter::updateConfiguration(VirtualScreenRuntimeConfiguration configuration) {
    std::weak_ptr<VirtualScreenEventRouter> weak = weak_from_this();
    queue_->post([weak, configuration = std::move(configuration)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->configuration_ = std::move(configuration);
        if (self->configuration_.direction == VirtualScreenState::disabled ||
            !self->configuration_.canEnterRemote) {
            self->exit("configuration disabled");
        }
    });
}

void VirtualScreenEventRouter::requestExit(std::string reason) {
    std::weak_ptr<VirtualScreenEventRouter> weak = weak_from_this();
    queue_->post([weak, reason = std::move(reason)] {
        if (auto self = weak.lock()) self->exit(reason);
    });
}

void VirtualScreenEventRouter::stop() {
    exit("router stop");
    configuration_ = VirtualScreenRuntimeConfiguration{};
    pointer_->associateMouseAndCursor(true);
}

VirtualScreenEventRouter::State VirtualScreenEventRouter::state() const {
    return {configuration_,
            active_,
            enteredByLeftFileDrag_,
            leftButtonDown_,
            entryGeometry_,
            remotePoint_,
            localPinPoint_,
            virtualFileDragStartRemotePoint_,
            numLockOn_,
            preciseWheelRemainder_,
            edgePressure_,
            returnEdgeArmed_,
            lastDelta_};
}

RemoteModifierState VirtualScreenEventRouter::modifierSnapshot(uint64_t flags) const {
    return RemoteModifierState::fromModifierFlags(flags, numLockOn_);
}

bool VirtualScreenEventRouter::handle(const GlobalInputEvent& event) {
    const double time = now();
    // The router's own Escape passes and is never taken for the user's.
    if ((event.type == Type::keyDown || event.type == Type::keyUp) && event.userData == finderDragEscapeTag) {
        return false;
    }
    if (configuration_.direction == VirtualScreenState::disabled) return false;
    if (active_) return handleActive(event, time);
    return tryEnter(event, time);
}

bool VirtualScreenEventRouter::tryEnter(const GlobalInputEvent& event, double time) {
    const bool fileDrag = event.type == Type::leftMouseDragged;
    if (event.type != Type::mouseMoved) {
        if (!fileDrag) return false;
        const auto flags = fileDragBridge_->flags();
        if (!flags.candidateAvailable || !flags.physicalLeftButtonDown) return false;
    }
    if (time < suppressLocalMotionUntil_ || time < warpSuppressUntil_ || !configuration_.canEnterRemote ||
        !configuration_.remoteDesktopSize) {
        return false;
    }
    const Point p = event.location;
    const Point q = event.location;
    const VirtualScreenLocalScreen* screen = screenContaining(configuration_.screens, p);
    if (!screen) return false;
    const VirtualScreenState direction = configuration_.direction;
    const double band =
        isDragType(event.type) ? configuration_.dragEntryEdgePixels : configuration_.entryEdgePixels;
    if (!isAtEntryEdge(direction, screen->frame, p, band)) return false;
    if (hasNeighbourScreen(direction, screen->frame, configuration_.screens, p)) return false;
    const VirtualScreenEntryGeometry geometry{direction, screen->frame, p, *configuration_.remoteDesktopSize};
    const auto r = remoteEntryPoint(geometry);
    if (!r) return false;
    if (fileDrag) {
        const bool usable = fileDragBridge_->withFlags([](VirtualScreenFileDragBridge::Flags& flags) {
            const bool both = flags.candidateAvailable && flags.physicalLeftButtonDown;
            flags.candidateAvailable = false;
            return both;
        });
        if (!usable) {
            logInfo("VSCREEN][FILE_DRAG", "edge entry ignored reason=stale-or-different-left-gesture");
            return false;
        }
    }
    const VirtualScreenEnterAction action{
        direction, p, *r, screen->frame, modifierSnapshot(event.modifierFlags), fileDrag};
    if (fileDrag) cancelNativeFinderDrag();
    if (!onEnter || !onEnter(action)) {
        logMessage("WARN", "VSCREEN][INPUT", "entry rejected because remote input route is unavailable");
        return false;
    }

    active_ = true;
    enteredByLeftFileDrag_ = leftButtonDown_ = fileDrag;
    entryGeometry_ = geometry;
    remotePoint_ = *r;
    localPinPoint_ = q;
    virtualFileDragStartRemotePoint_ = fileDrag ? std::optional<Point>(*r) : std::nullopt;
    modifierKeyCodesDown_.clear();
    preciseWheelRemainder_ = 0;
    edgePressure_ = 0;
    returnEdgeArmed_ = false;
    entryStabilizeUntil_ = time + entryStabilizationSeconds;
    virtualFileReleaseCheckSerial_ += 1;
    lastDelta_ = {};
    warpSuppressUntil_ = time + warpSuppressionSeconds;
    pinLocalCursor(q);
    logInfo("VSCREEN][ENTER",
            "direction=" + rawString(direction) + " local_appkit=" + pointText(p) +
                " cursor_quartz=" + pointText(q) + " remote=" + pointText(*r) + " edge=" + whole(band) +
                " file_drag=" + flagText(fileDrag) +
                " remote_drag_start=" + (fileDrag ? pointText(*r) : "-") +
                " stabilize_ms=" + std::to_string(std::lround(entryStabilizationSeconds * 1000)) +
                " return_arm=" + whole(returnEdgeArmDistance) +
                " exit_pressure=" + whole(minimumReturnPressurePixels) +
                " screen=" + rectText(screen->frame) + " input_forwarding=armed");
    return true;
}

void VirtualScreenEventRouter::pinLocalCursor(Point location) {
    localPinPoint_ = location;
    pointer_->associateMouseAndCursor(true);
    pointer_->warpCursor(location);
    pointer_->associateMouseAndCursor(false);
    logInfo("VSCREEN][PIN", "start local=" + pointText(location) + " mode=single-warp-decoupled");
}

bool VirtualScreenEventRouter::handleActive(const GlobalInputEvent& event, double time) {
    switch (event.type) {
        case Type::leftMouseDown:
            leftButtonDown_ = true;
            return buttonAction(RemoteMouseButton::left, true);
        case Type::leftMouseUp: {
            if (enteredByLeftFileDrag_) {
                // Cancelling the native drag may produce a release the user did not make.
                scheduleReleaseCheck(virtualFileReleaseCheckSerial_, 0);
                return true;
            }
            const bool handled = buttonAction(RemoteMouseButton::left, false);
            enteredByLeftFileDrag_ = leftButtonDown_ = false;
            return handled;
        }
        case Type::rightMouseDown:
        case Type::rightMouseUp:
            return buttonAction(RemoteMouseButton::right, event.type == Type::rightMouseDown);
        case Type::otherMouseDown:
        case Type::otherMouseUp:
            if (event.buttonNumber != 2) return true;
            return buttonAction(RemoteMouseButton::middle, event.type == Type::otherMouseDown);
        case Type::mouseMoved:
        case Type::leftMouseDragged:
        case Type::rightMouseDragged:
        case Type::otherMouseDragged:
            return handleMotion(event, time);
        case Type::keyDown:
            if (event.keyCode == key_codes::escape) {
                exit("escape");
                return true;
            }
            return handleKey(event, true);
        case Type::keyUp:
            return handleKey(event, false);
        case Type::flagsChanged:
            return handleFlags(event);
        case Type::scrollWheel:
            return handleWheel(event);
    }
    return true;
}

bool VirtualScreenEventRouter::buttonAction(RemoteMouseButton button, bool down) {
    const VirtualScreenButtonAction action{button, down, remotePoint_, enteredByLeftFileDrag_,
                                           virtualFileDragStartRemotePoint_};
    if (onButton && onButton(action)) return true;
    return forwardFailed("mouse-button");
}

bool VirtualScreenEventRouter::handleMotion(const GlobalInputEvent& event, double time) {
    if (!entryGeometry_) {
        exit("missing entry geometry");
        return true;
    }
    // The motion that the pin warp itself causes.
    if (time < warpSuppressUntil_) return true;
    const VirtualScreenEntryGeometry geometry = *entryGeometry_;
    const Size size = geometry.remoteDesktopSize;
    const double factor = motionScaleFactor(size, geometry.localScreenFrame);
    const Point scaled{factor * static_cast<double>(event.deltaX),
                       factor * static_cast<double>(event.deltaY)};
    lastDelta_ = scaled;
    if (isDiagnosticModeEnabled() && time - lastRawLogTime_ > 1.0) {
        lastRawLogTime_ = time;
        logInfo("VSCREEN][RAW", "raw=" + std::to_string(event.deltaX) + "," + std::to_string(event.deltaY) +
                                    " scaled=" + pointText(scaled) + " remote=" + pointText(remotePoint_) +
                                    " edge_pressure=" + whole(edgePressure_));
    }
    const VirtualScreenState direction = geometry.direction;
    if (time < entryStabilizeUntil_ && !returnEdgeArmed_ && movesTowardsLocal(direction, scaled)) {
        edgePressure_ = 0;
        return true;
    }
    const Point moved{remotePoint_.x + scaled.x, remotePoint_.y + scaled.y};
    if (!returnEdgeArmed_ && isReturnArmed(direction, moved, size, returnEdgeArmDistance)) {
        returnEdgeArmed_ = true;
        edgePressure_ = 0;
        logInfo("VSCREEN][EDGE",
                "return armed remote=" + pointText(moved) + " distance=" + whole(returnEdgeArmDistance));
    }
    if (returnEdgeArmed_ && time >= entryStabilizeUntil_) {
        const double threshold = std::max(minimumReturnPressurePixels, configuration_.exitMarginPixels);
        const double increment = returnEdgePressureIncrement(direction, moved, scaled, size);
        edgePressure_ = increment > 0 ? edgePressure_ + increment : 0;
        if (edgePressure_ >= threshold) {
            exit("pointer crossed return edge");
            return true;
        }
    }
    remotePoint_ = {clampCoordinate(moved.x, size.width - 1), clampCoordinate(moved.y, size.height - 1)};
    if (onMove && onMove({remotePoint_, scaled.x, scaled.y})) return true;
    return forwardFailed("mouse-move");
}

bool VirtualScreenEventRouter::handleKey(const GlobalInputEvent& event, bool down) {
    const auto descriptor = event.keyCode ? windowsKeyDescriptor(*event.keyCode) : std::nullopt;
    if (!descriptor) {
        logMessage(
            "WARN", "VSCREEN][KEY",
            "unmapped mac_keycode=" + std::to_string(event.keyCode ? *event.keyCode : event.nativeKeyCode));
        return true;
    }
    if (descriptor->modifierRole == RemoteModifierRole::numLock && down && !event.autorepeat) {
        numLockOn_ = !numLockOn_;
    }
    const VirtualScreenKeyAction action{*descriptor, down, event.autorepeat,
                                        modifierSnapshot(event.modifierFlags)};
    if (onKey && onKey(action)) return true;
    return forwardFailed("keyboard");
}

bool VirtualScreenEventRouter::handleFlags(const GlobalInputEvent& event) {
    const auto descriptor = event.keyCode ? windowsKeyDescriptor(*event.keyCode) : std::nullopt;
    if (!descriptor || !descriptor->modifierRole) return true;
    const uint16_t code = descriptor->macKeyCode;
    VirtualScreenFlagsAction action{*descriptor, std::nullopt, false, modifierSnapshot(event.modifierFlags)};
    if (*descriptor->modifierRole == RemoteModifierRole::capsLock) {
        modifierKeyCodesDown_.erase(code);
        action.synchronizeOnly = true;
    } else {
        const RemoteModifierState& snapshot = action.modifierSnapshot;
        bool pressed = false;
        switch (*descriptor->modifierRole) {
            case RemoteModifierRole::control:
                pressed = snapshot.controlDown;
                break;
            case RemoteModifierRole::alt:
                pressed = snapshot.altDown;
                break;
            case RemoteModifierRole::shift:
                pressed = snapshot.shiftDown;
                break;
            case RemoteModifierRole::win:
                pressed = snapshot.winDown;
                break;
            case RemoteModifierRole::numLock:
                pressed = numLockOn_;
                break;
            case RemoteModifierRole::capsLock:
                break;
        }
        if (!pressed) {
            modifierKeyCodesDown_.erase(code);
            action.down = false;
        } else if (modifierKeyCodesDown_.contains(code)) {
            // The other key of the pair went up while this one keeps the flag set.
            modifierKeyCodesDown_.erase(code);
            action.down = false;
        } else {
            modifierKeyCodesDown_.insert(code);
            action.down = true;
        }
    }
    if (onFlags && onFlags(action)) return true;
    return forwardFailed("keyboard-flags");
}

bool VirtualScreenEventRouter::handleWheel(const GlobalInputEvent& event) {
    int64_t lines = event.scrollLines;
    if (lines == 0) {
        const double accumulated = preciseWheelRemainder_ + event.scrollPoints;
        preciseWheelRemainder_ = accumulated;
        const double notches = std::trunc(accumulated / 10);
        if (notches == 0) return true;
        preciseWheelRemainder_ = accumulated - 10 * notches;
        lines = static_cast<int64_t>(notches);
    }
    const auto delta = static_cast<int32_t>(std::clamp<int64_t>(lines * 120, -960, 960));
    if (onWheel && onWheel({delta, remotePoint_})) return true;
    return forwardFailed("mouse-wheel");
}

bool VirtualScreenEventRouter::forwardFailed(const std::string& kind) {
    logMessage("WARN", "VSCREEN][INPUT", "forward failed kind=" + kind + "; returning to local screen");
    exit("remote input forwarding failed: " + kind);
    return true;
}

void VirtualScreenEventRouter::exit(const std::string& reason) {
    if (!active_) return;
    const double time = now();
    Point base;
    if (localPinPoint_) {
        base = *localPinPoint_;
    } else if (auto location = pointer_->location()) {
        base = *location;
    }
    Point returnPoint = base;
    if (entryGeometry_) {
        const Point anchor = mapReturnPoint(*entryGeometry_, remotePoint_, localReturnInset);
        const Point local = entryGeometry_->localPoint;
        returnPoint = {base.x + (anchor.x - local.x), base.y + (anchor.y - local.y)};
    }
    const double cooldown = normalExitCooldownSeconds;
    const bool fileDrag = enteredByLeftFileDrag_;
    const bool leftDown = leftButtonDown_;
    active_ = enteredByLeftFileDrag_ = leftButtonDown_ = false;
    entryGeometry_.reset();
    localPinPoint_.reset();
    virtualFileDragStartRemotePoint_.reset();
    modifierKeyCodesDown_.clear();
    preciseWheelRemainder_ = 0;
    edgePressure_ = 0;
    returnEdgeArmed_ = false;
    entryStabilizeUntil_ = 0;
    virtualFileReleaseCheckSerial_ += 1;
    suppressLocalMotionUntil_ = warpSuppressUntil_ = time + cooldown;
    if (onExit) onExit({reason, returnPoint, fileDrag, leftDown});
    logInfo("VSCREEN][EXIT", "reason=" + reason + " cursor_quartz=" + pointText(returnPoint) +
                                 " return_anchor=mapped-edge cooldown_ms=" + whole(cooldown * 1000));
}

void VirtualScreenEventRouter::scheduleReleaseCheck(uint64_t serial, int attempt) {
    std::weak_ptr<VirtualScreenEventRouter> weak = weak_from_this();
    queue_->postAfter(virtualFileReleaseVerificationDelay, [weak, serial, attempt] {
        if (auto self = weak.lock()) self->verifyVirtualFileRelease(serial, attempt);
    });
}

void VirtualScreenEventRouter::verifyVirtualFileRelease(uint64_t serial, int attempt) {
    if (!active_ || !enteredByLeftFileDrag_ || serial != virtualFileReleaseCheckSerial_) return;
    const int attempts = attempt + 1;
    if (pointer_->isLeftButtonDown()) {
        if (attempts >= virtualFileReleaseVerificationAttempts) {
            logInfo("VSCREEN][FILE_DRAG", "ignored synthetic left-up after entry physical_left=1 attempts=" +
                                              std::to_string(attempts));
            return;
        }
        scheduleReleaseCheck(serial, attempts);
        return;
    }
    const VirtualScreenButtonAction action{RemoteMouseButton::left, false, remotePoint_, true,
                                           virtualFileDragStartRemotePoint_};
    const bool handled = onButton && onButton(action);
    if (!handled) {
        forwardFailed("mouse-button");
        return;
    }
    enteredByLeftFileDrag_ = leftButtonDown_ = false;
    virtualFileDragStartRemotePoint_.reset();
    edgePressure_ = 0;
    virtualFileReleaseCheckSerial_ += 1;
    logInfo("VSCREEN][FILE_DRAG",
            "verified physical left-up release=1 handled=1 attempts=" + std::to_string(attempts) +
                " stay_remote=1 remote=" + pointText(remotePoint_));
    logInfo("VSCREEN][HANDOFF", "local file drop completed; virtual-screen control remains active remote=" +
                                    pointText(remotePoint_));
}

void VirtualScreenEventRouter::cancelNativeFinderDrag() {
    if (pointer_->postTaggedEscape(finderDragEscapeTag)) {
        logInfo("VSCREEN][FILE_DRAG", "native Finder drag cancelled with tagged Escape");
    } else {
        logMessage("WARN", "VSCREEN][FILE_DRAG", "native Finder drag cancel event create failed");
    }
}

}  // namespace kavro
