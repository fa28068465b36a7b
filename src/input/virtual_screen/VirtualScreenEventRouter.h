// Decides, event by event, what the virtual screen does with the desktop's
// input while the mode is armed: on the local displays it watches for a push
// against the configured outer edge and decides the entry; on the peer it
// swallows every event, turns mouse deltas into the motion of a virtual remote
// pointer, forwards buttons, wheel, keys and modifier changes through its
// callbacks, and decides the return, computing where the local cursor
// reappears. It also takes over a local file drag carried across the edge.
// Every field lives on the router's serial queue: the event tap's thread runs
// handle() synchronously there (and waits), the controller queues
// configurations and exits; the callbacks run there too and must never wait
// for the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/Executor.h"
#include "input/WindowsKeyDescriptor.h"
#include "input/virtual_screen/VirtualScreenGeometry.h"
#include "input/virtual_screen/VirtualScreenPointer.h"
#include "model/InputPacket.h"
#include "model/VirtualScreenFileDragBridge.h"
#include "platform/GlobalVirtualScreenEventTap.h"

namespace kavro {

struct VirtualScreenEnterAction {
    VirtualScreenState direction = VirtualScreenState::disabled;
    Point localPoint;
    Point remotePoint;
    Rect screenFrame;
    RemoteModifierState modifiers;
    bool enteredByLeftFileDrag = false;
    bool operator==(const VirtualScreenEnterAction&) const = default;
};

struct VirtualScreenMoveAction {
    Point remotePoint;
    double deltaX = 0;
    double deltaY = 0;
    bool operator==(const VirtualScreenMoveAction&) const = default;
};

struct VirtualScreenButtonAction {
    RemoteMouseButton button = RemoteMouseButton::left;
    bool down = false;
    Point remotePoint;
    bool virtualFileDrag = false;
    std::optional<Point> virtualFileDragStartRemotePoint;
    bool operator==(const VirtualScreenButtonAction&) const = default;
};

struct VirtualScreenWheelAction {
    int32_t delta = 0;  // multiples of 120, positive away from the user
    Point remotePoint;
    bool operator==(const VirtualScreenWheelAction&) const = default;
};

struct VirtualScreenKeyAction {
    WindowsKeyDescriptor descriptor;
    bool down = false;
    bool isRepeat = false;
    RemoteModifierState modifierSnapshot;
    bool operator==(const VirtualScreenKeyAction&) const = default;
};

struct VirtualScreenFlagsAction {
    WindowsKeyDescriptor descriptor;
    std::optional<bool> down;
    bool synchronizeOnly = false;
    RemoteModifierState modifierSnapshot;
    bool operator==(const VirtualScreenFlagsAction&) const = default;
};

struct VirtualScreenExitAction {
    std::string reason;
    Point localReturnPoint;  // global display coordinates
    bool enteredByLeftFileDrag = false;
    bool leftButtonStillDown = false;
    bool operator==(const VirtualScreenExitAction&) const = default;
};

struct VirtualScreenDiagnostics {
    bool active = false;
    Point remotePoint;
    std::optional<Point> localPinPoint;
    double lastDeltaX = 0;
    double lastDeltaY = 0;
};

class VirtualScreenEventRouter : public std::enable_shared_from_this<VirtualScreenEventRouter> {
  public:
    // Carried by the router's own Escape pair (distinct from the injector's tag).
    static constexpr uint64_t finderDragEscapeTag = 0x4B41565245534331;
    static constexpr double entryStabilizationSeconds = 0.18;
    static constexpr double virtualFileReleaseVerificationDelay = 0.035;
    static constexpr int virtualFileReleaseVerificationAttempts = 4;
    static constexpr double returnEdgeArmDistance = 64;
    static constexpr double localReturnInset = 32;
    static constexpr double normalExitCooldownSeconds = 0.18;
    static constexpr double warpSuppressionSeconds = 0.06;

    // The queue defaults to the serial queue "com.kavro.virtualscreen.router".
    static std::shared_ptr<VirtualScreenEventRouter> create(
        std::shared_ptr<VirtualScreenFileDragBridge> bridge, std::shared_ptr<VirtualScreenPointer> pointer,
        std::shared_ptr<Executor> queue = nullptr);
    VirtualScreenEventRouter(const VirtualScreenEventRouter&) = delete;
    VirtualScreenEventRouter& operator=(const VirtualScreenEventRouter&) = delete;

    // Assigned by the controller before the first event; called on the queue.
    std::function<bool(const VirtualScreenEnterAction&)> onEnter;
    std::function<bool(const VirtualScreenMoveAction&)> onMove;
    std::function<bool(const VirtualScreenButtonAction&)> onButton;
    std::function<bool(const VirtualScreenWheelAction&)> onWheel;
    std::function<bool(const VirtualScreenKeyAction&)> onKey;
    std::function<bool(const VirtualScreenFlagsAction&)> onFlags;
    std::function<void(const VirtualScreenExitAction&)> onExit;
    std::function<void(const VirtualScreenDiagnostics&)> onDiagnostics;  // never called

    // On the queue: true swallows the event.
    bool handle(const platform::GlobalInputEvent& event);
    // From another thread (the tap's): runs handle on the queue and waits for the answer.
    bool handleSynchronously(const platform::GlobalInputEvent& event);
    // Asynchronous on the queue.
    void updateConfiguration(VirtualScreenRuntimeConfiguration configuration);
    void requestExit(std::string reason);
    // On the queue (the controller runs both there synchronously, the exit first).
    void exit(const std::string& reason);
    void stop();

    Executor& queue() { return *queue_; }

    // What tests look at; on the queue.
    struct State {
        VirtualScreenRuntimeConfiguration configuration;
        bool active = false;
        bool enteredByLeftFileDrag = false;
        bool leftButtonDown = false;
        std::optional<VirtualScreenEntryGeometry> entryGeometry;
        Point remotePoint;
        std::optional<Point> localPinPoint;
        std::optional<Point> virtualFileDragStartRemotePoint;
        bool numLockOn = true;
        double preciseWheelRemainder = 0;
        double edgePressure = 0;
        bool returnEdgeArmed = false;
        Point lastDelta;
    };
    State state() const;

  private:
    VirtualScreenEventRouter(std::shared_ptr<VirtualScreenFileDragBridge> bridge,
                             std::shared_ptr<VirtualScreenPointer> pointer, std::shared_ptr<Executor> queue);

    double now() const { return queue_->clock().uptime(); }
    bool tryEnter(const platform::GlobalInputEvent& event, double now);
    bool handleActive(const platform::GlobalInputEvent& event, double now);
    bool handleMotion(const platform::GlobalInputEvent& event, double now);
    bool handleKey(const platform::GlobalInputEvent& event, bool down);
    bool handleFlags(const platform::GlobalInputEvent& event);
    bool handleWheel(const platform::GlobalInputEvent& event);
    bool buttonAction(RemoteMouseButton button, bool down);
    bool forwardFailed(const std::string& kind);
    void pinLocalCursor(Point location);
    void scheduleReleaseCheck(uint64_t serial, int attempt);
    void verifyVirtualFileRelease(uint64_t serial, int attempt);
    void cancelNativeFinderDrag();
    RemoteModifierState modifierSnapshot(uint64_t flags) const;

    std::shared_ptr<Executor> queue_;
    std::shared_ptr<VirtualScreenFileDragBridge> fileDragBridge_;
    std::shared_ptr<VirtualScreenPointer> pointer_;
    VirtualScreenRuntimeConfiguration configuration_;
    bool active_ = false;
    bool enteredByLeftFileDrag_ = false;
    bool leftButtonDown_ = false;
    std::optional<VirtualScreenEntryGeometry> entryGeometry_;
    Point remotePoint_;
    std::optional<Point> localPinPoint_;
    std::optional<Point> virtualFileDragStartRemotePoint_;
    std::set<uint16_t> modifierKeyCodesDown_;
    bool numLockOn_ = true;
    double preciseWheelRemainder_ = 0;
    double suppressLocalMotionUntil_ = 0;
    double warpSuppressUntil_ = 0;
    Point lastDelta_;
    double lastRawLogTime_ = 0;
    double edgePressure_ = 0;
    bool returnEdgeArmed_ = false;
    double entryStabilizeUntil_ = 0;
    uint64_t virtualFileReleaseCheckSerial_ = 0;
};

}  // namespace kavro
