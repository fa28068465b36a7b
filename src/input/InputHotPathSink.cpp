#include "input/InputHotPathSink.h"

#include <cstdio>

#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* hookTag = "INPUT][HOOK";
constexpr const char* dragTag = "INPUT][DRAG";
constexpr uint16_t escapeScanCode = 1;
constexpr uint16_t escapeVirtualKey = 27;

std::string pointText(RemotePoint point) {
    return std::to_string(point.x) + "," + std::to_string(point.y);
}

int32_t numLockBits(const WindowsKeyDescriptor& descriptor, bool numLockOn) {
    if (descriptor.modifierRole != RemoteModifierRole::numLock) return 0;
    return 4 + 16 + (numLockOn ? 8 : 0);
}

}  // namespace

InputHotPathSink::InputHotPathSink(std::shared_ptr<InputClient> client,
                                   std::shared_ptr<HIDAsyncWorker> hidWorker)
    : client_(std::move(client)), hidWorker_(std::move(hidWorker)) {}

InputPacket InputHotPathSink::moveRecord(int32_t x, int32_t y) {
    return {static_cast<uint32_t>(InputPacketType::mouseMove), x, y, 0, 0};
}

InputPacket InputHotPathSink::buttonRecord(RemoteMouseButton button, bool down) {
    return {static_cast<uint32_t>(InputPacketType::mouseButton), 0, 0, static_cast<int32_t>(button),
            down ? 1 : 0};
}

InputPacket InputHotPathSink::wheelRecord(int32_t delta, int32_t x, int32_t y) {
    return {static_cast<uint32_t>(InputPacketType::mouseWheel), x, y, delta, 0};
}

InputPacket InputHotPathSink::keyRecord(const WindowsKeyDescriptor& descriptor, bool down, bool numLockOn) {
    const int32_t flags = (down ? 1 : 0) | (descriptor.extended ? 2 : 0) | numLockBits(descriptor, numLockOn);
    return {static_cast<uint32_t>(InputPacketType::key), descriptor.scanCode, 0, descriptor.virtualKey,
            flags};
}

InputPacket InputHotPathSink::keyStateSyncRecord(InputKeyboardStateFlags flags) {
    return {static_cast<uint32_t>(InputPacketType::systemKey), 0, 0,
            static_cast<int32_t>(InputSystemKey::keyboardStateSync), static_cast<int32_t>(flags.rawValue)};
}

InputPacket InputHotPathSink::dragVisualRecord(bool on) {
    return {static_cast<uint32_t>(InputPacketType::systemKey), 0, 0,
            static_cast<int32_t>(InputSystemKey::dragVisualState), on ? 1 : 0};
}

std::vector<InputPacket> InputHotPathSink::terminalLeftReleasePackets(std::optional<RemotePoint> point) {
    const auto escape = [](bool down) {
        return InputPacket{static_cast<uint32_t>(InputPacketType::key), escapeScanCode, 0, escapeVirtualKey,
                           down ? 1 : 0};
    };
    std::vector<InputPacket> packets{escape(true), escape(false)};
    if (point) packets.push_back(moveRecord(point->x, point->y));
    packets.push_back(buttonRecord(RemoteMouseButton::left, false));
    return packets;
}

void InputHotPathSink::resetTracking(bool keepLockStates) {
    const RemoteModifierState previous = state_.modifierState;
    state_.pressedKeys.clear();
    state_.pressedButtons.clear();
    state_.lastRemotePoint.reset();
    state_.remoteLeftDragStartPoint.reset();
    state_.modifierState = RemoteModifierState{false, false, false, false, false, true};
    if (keepLockStates) {
        state_.modifierState.capsLockOn = previous.capsLockOn;
        state_.modifierState.numLockOn = previous.numLockOn;
    }
}

std::vector<InputPacket> InputHotPathSink::releaseAllPackets(const std::string& reason) {
    std::vector<InputPacket> packets;
    for (RemoteMouseButton button : state_.pressedButtons) packets.push_back(buttonRecord(button, false));
    for (const auto& [keyCode, descriptor] : state_.pressedKeys) {
        packets.push_back(keyRecord(descriptor, false, state_.modifierState.numLockOn));
    }
    // Every modifier key has just been released: only the lock states remain.
    uint32_t lockFlags = 0;
    if (state_.modifierState.capsLockOn) lockFlags |= InputKeyboardStateFlags::capsLock;
    if (state_.modifierState.numLockOn) lockFlags |= InputKeyboardStateFlags::numLock;
    packets.push_back(keyStateSyncRecord({lockFlags}));
    logInfo(hookTag, "build release-all reason=" + reason + " packets=" + std::to_string(packets.size()));
    return packets;
}

bool InputHotPathSink::usesHIDRoute() {
    if (!state_.sessionActive) return false;
    if (state_.remoteDesktopLocked) return hidWorker_->activate(HIDRouteReason::remoteDesktopLocked);
    if (client_->isConnected()) return false;
    return hidWorker_->activate(HIDRouteReason::tcpUnavailable);
}

bool InputHotPathSink::gate() {
    return (state_.sessionActive && client_->isConnected()) || usesHIDRoute();
}

bool InputHotPathSink::enterRemoteBoundary(const RemoteModifierState& modifierState) {
    std::lock_guard guard(lock_);
    if (!state_.sessionActive) return false;
    state_.modifierState = modifierState;
    if (state_.captureInsideRemoteContent) return true;
    state_.captureInsideRemoteContent = true;
    const bool connected = client_->isConnected();
    if (!connected && !usesHIDRoute()) {
        state_.captureInsideRemoteContent = false;
        return false;
    }
    const InputKeyboardStateFlags flags = state_.modifierState.keyStateFlags();
    if (state_.remoteDragReleaseRepairPending && state_.sessionActive && connected) {
        auto packets = terminalLeftReleasePackets(state_.remoteDragReleasePoint);
        packets.push_back(keyStateSyncRecord(flags));
        const bool ok = client_->replaceQueue(packets);
        if (ok) {
            state_.remoteDragReleaseRepairPending = false;
            state_.remoteDragReleasePoint.reset();
        }
        logInfo(dragTag,
                "re-entry release repair ok=" + flagText(ok) + " packets=" + std::to_string(packets.size()));
        return ok;
    }
    if (usesHIDRoute()) {
        hidWorker_->enqueue(HIDCommand::syncModifiers(flags));
    } else {
        client_->enqueue({keyStateSyncRecord(flags)}, true);
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", flags.rawValue);
    logInfo(hookTag, std::string("remote boundary enter flags=0x") + hex);
    return true;
}

void InputHotPathSink::leaveRemoteBoundary(const std::string& reason) {
    if (!state_.captureInsideRemoteContent && state_.pressedKeys.empty() && state_.pressedButtons.empty())
        return;
    state_.captureInsideRemoteContent = false;
    const auto packets = releaseAllPackets(reason);
    if (((state_.sessionActive && client_->isConnected()) || usesHIDRoute()) && !packets.empty()) {
        client_->replaceQueue(packets);
        hidWorker_->enqueue(HIDCommand::releaseAll());
    }
    resetTracking(true);
    logInfo(hookTag,
            "remote boundary leave reason=" + reason + " release_packets=" + std::to_string(packets.size()));
}

bool InputHotPathSink::synchronizeModifiers(const RemoteModifierState& modifierState) {
    std::lock_guard guard(lock_);
    state_.modifierState = modifierState;
    if (!gate() || !state_.captureInsideRemoteContent) return false;
    const InputKeyboardStateFlags flags = state_.modifierState.keyStateFlags();
    if (usesHIDRoute()) return hidWorker_->enqueue(HIDCommand::syncModifiers(flags));
    return client_->enqueue({keyStateSyncRecord(flags)}, true);
}

bool InputHotPathSink::sendMouseMove(int32_t x, int32_t y, bool priority) {
    if (!gate() || !state_.captureInsideRemoteContent) return false;
    state_.lastRemotePoint = RemotePoint{x, y};
    if (usesHIDRoute()) return hidWorker_->enqueue(HIDCommand::mouseMove(x, y));
    return client_->enqueue({moveRecord(x, y)}, priority);
}

bool InputHotPathSink::sendMouseButton(int32_t x, int32_t y, RemoteMouseButton button, bool down) {
    if (!gate() || !state_.captureInsideRemoteContent) return false;
    state_.lastRemotePoint = RemotePoint{x, y};
    if (button == RemoteMouseButton::left) {
        if (down) {
            if (!state_.pressedButtons.contains(button)) state_.remoteLeftDragStartPoint = RemotePoint{x, y};
            state_.pressedButtons.insert(button);
        } else {
            state_.remoteLeftDragStartPoint.reset();
            state_.pressedButtons.erase(button);
        }
    } else if (down) {
        state_.pressedButtons.insert(button);
    } else {
        state_.pressedButtons.erase(button);
    }
    if (usesHIDRoute()) return hidWorker_->enqueue(HIDCommand::mouseButton(button, down, x, y));
    // The peer presses and releases exactly where the event happened.
    return client_->enqueue({moveRecord(x, y), buttonRecord(button, down)}, false);
}

bool InputHotPathSink::sendWheel(int32_t delta, int32_t x, int32_t y) {
    if (delta == 0 || !gate() || !state_.captureInsideRemoteContent) return false;
    state_.lastRemotePoint = RemotePoint{x, y};
    if (usesHIDRoute()) return hidWorker_->enqueue(HIDCommand::mouseWheel(delta, x, y));
    return client_->enqueue({wheelRecord(delta, x, y)}, false);
}

bool InputHotPathSink::sendKey(const WindowsKeyDescriptor& descriptor, bool down) {
    if (!gate() || !state_.captureInsideRemoteContent) return false;
    if (down) {
        state_.pressedKeys[descriptor.macKeyCode] = descriptor;
    } else {
        state_.pressedKeys.erase(descriptor.macKeyCode);
    }
    RemoteModifierState& modifiers = state_.modifierState;
    if (descriptor.modifierRole) {
        switch (*descriptor.modifierRole) {
            case RemoteModifierRole::control:
                modifiers.controlDown = down;
                break;
            case RemoteModifierRole::alt:
                modifiers.altDown = down;
                break;
            case RemoteModifierRole::shift:
                modifiers.shiftDown = down;
                break;
            case RemoteModifierRole::win:
                modifiers.winDown = down;
                break;
            case RemoteModifierRole::capsLock:
                if (down) modifiers.capsLockOn = !modifiers.capsLockOn;
                break;
            case RemoteModifierRole::numLock:
                if (down) modifiers.numLockOn = !modifiers.numLockOn;
                break;
        }
    }
    if (usesHIDRoute()) return hidWorker_->enqueue(HIDCommand::key(descriptor.virtualKey, down));
    return client_->enqueue({keyRecord(descriptor, down, modifiers.numLockOn)}, false);
}

bool InputHotPathSink::setRemoteDragVisual(bool on) {
    std::lock_guard guard(lock_);
    if (!state_.sessionActive || !client_->isConnected() || !state_.captureInsideRemoteContent) return false;
    return client_->enqueue({dragVisualRecord(on)}, false);
}

bool InputHotPathSink::queueTerminalLeftRelease() {
    std::lock_guard guard(lock_);
    if (!state_.sessionActive || !client_->isConnected()) {
        state_.captureInsideRemoteContent = false;
        state_.remoteDragReleaseRepairPending = false;
        state_.remoteDragReleasePoint.reset();
        resetTracking(true);
        return false;
    }
    std::optional<RemotePoint> point = state_.remoteLeftDragStartPoint;
    if (!point) point = state_.remoteDragReleasePoint;
    if (!point) point = state_.lastRemotePoint;
    const auto packets = terminalLeftReleasePackets(point);
    const bool ok = client_->replaceQueue(packets);
    state_.remoteDragReleaseRepairPending = ok;
    state_.remoteDragReleasePoint = point;
    logInfo(dragTag, "terminal release queued ok=" + flagText(ok) +
                         " packets=" + std::to_string(packets.size()) +
                         " return_point=" + (point ? pointText(*point) : "-") + " source=left-drag-start");
    state_.captureInsideRemoteContent = false;
    resetTracking(true);
    return ok;
}

bool InputHotPathSink::settleVirtualFileDropCursor(int32_t x, int32_t y) {
    std::lock_guard guard(lock_);
    if (!gate() || !state_.captureInsideRemoteContent) return false;
    state_.lastRemotePoint = RemotePoint{x, y};
    bool ok = false;
    if (usesHIDRoute()) {
        ok = hidWorker_->enqueue(HIDCommand::mouseMove(x, y));
    } else {
        ok = client_->replaceQueue({moveRecord(x, y), dragVisualRecord(false)});
    }
    logInfo(dragTag, "virtual file drop cursor settled ok=" + flagText(ok) + " point=" + pointText({x, y}) +
                         " drag_visual=0 ordered=1");
    return ok;
}

void InputHotPathSink::switchToHID(HIDRouteReason reason) {
    if (!hidWorker_->isActive() && !hidWorker_->activate(reason)) return;
    if (state_.captureInsideRemoteContent) {
        hidWorker_->enqueue(HIDCommand::syncModifiers(state_.modifierState.keyStateFlags()));
    }
}

void InputHotPathSink::syncOverTCPIfInside() {
    if (state_.captureInsideRemoteContent) {
        client_->enqueue({keyStateSyncRecord(state_.modifierState.keyStateFlags())}, true);
    }
}

void InputHotPathSink::applyRemoteDesktopLock(bool locked) {
    state_.remoteDesktopLocked = locked;
    if (!state_.sessionActive) return;
    if (locked) {
        // The emulator gets the state even when it could not take over.
        if (!hidWorker_->isActive()) hidWorker_->activate(HIDRouteReason::remoteDesktopLocked);
        if (state_.captureInsideRemoteContent) {
            hidWorker_->enqueue(HIDCommand::syncModifiers(state_.modifierState.keyStateFlags()));
        }
    } else if (client_->isConnected()) {
        hidWorker_->deactivate();
        syncOverTCPIfInside();
    }
}

void InputHotPathSink::handleTCPConnected(bool locked) {
    state_.remoteDesktopLocked = locked;
    if (!state_.sessionActive) return;
    if (locked) {
        switchToHID(HIDRouteReason::remoteDesktopLocked);
    } else {
        hidWorker_->deactivate();
        syncOverTCPIfInside();
    }
}

void InputHotPathSink::handleTCPLost() {
    if (!state_.sessionActive) return;
    switchToHID(HIDRouteReason::tcpUnavailable);
}

void InputHotPathSink::handleHIDReady() {
    if (!state_.sessionActive) return;
    HIDRouteReason reason = HIDRouteReason::remoteDesktopLocked;
    if (!state_.remoteDesktopLocked) {
        if (client_->isConnected()) return;
        reason = HIDRouteReason::tcpUnavailable;
    }
    switchToHID(reason);
}

InputHotPathState InputHotPathSink::snapshot() {
    std::lock_guard guard(lock_);
    return state_;
}

}  // namespace kavro
