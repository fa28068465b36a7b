// The one point where every captured input event of the controller meets
// before it leaves the machine. For each event it picks the route (TCP input
// records through the input client, or commands for the USB HID emulator),
// builds the records or command, and keeps what it needs to undo the event on
// the peer: keys and buttons pressed there, the peer's modifier and lock state
// as sent, and the last pointer position. Leaving the remote content or ending
// the session releases everything still pressed. Shared by the capture
// sources (any thread) and the controller input session (main thread); one
// lock guards all of it and is always taken before the client's or the
// worker's own locks. The per-event paths write no log line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input/InputClientService.h"
#include "input/WindowsKeyDescriptor.h"
#include "input/hid/HIDAsyncWorker.h"

namespace kavro {

struct RemotePoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const RemotePoint&) const = default;
};

struct InputHotPathState {
    bool sessionActive = false;
    bool captureInsideRemoteContent = false;
    bool remoteDesktopLocked = false;
    RemoteModifierState modifierState{false, false, false, false, false, true};
    std::map<uint16_t, WindowsKeyDescriptor> pressedKeys;  // by key code, ascending
    std::set<RemoteMouseButton> pressedButtons;            // ascending raw value
    std::optional<RemotePoint> lastRemotePoint;
    std::optional<RemotePoint> remoteLeftDragStartPoint;
    bool remoteDragReleaseRepairPending = false;
    std::optional<RemotePoint> remoteDragReleasePoint;
};

class InputHotPathSink {
  public:
    // The operations that expect the caller to hold the sink's lock for the
    // whole call: obtained from lock(), valid while it lives.
    class Locked {
      public:
        InputHotPathState& state() { return sink_->state_; }
        RemoteModifierState& modifierState() { return sink_->state_.modifierState; }

        void resetTracking(bool keepLockStates) { sink_->resetTracking(keepLockStates); }
        std::vector<InputPacket> releaseAllPackets(const std::string& reason) {
            return sink_->releaseAllPackets(reason);
        }
        bool usesHIDRoute() { return sink_->usesHIDRoute(); }
        void leaveRemoteBoundary(const std::string& reason) { sink_->leaveRemoteBoundary(reason); }
        bool sendMouseMove(int32_t x, int32_t y, bool priority) {
            return sink_->sendMouseMove(x, y, priority);
        }
        bool sendMouseButton(int32_t x, int32_t y, RemoteMouseButton button, bool down) {
            return sink_->sendMouseButton(x, y, button, down);
        }
        bool sendWheel(int32_t delta, int32_t x, int32_t y) { return sink_->sendWheel(delta, x, y); }
        bool sendKey(const WindowsKeyDescriptor& descriptor, bool down) {
            return sink_->sendKey(descriptor, down);
        }
        void applyRemoteDesktopLock(bool locked) { sink_->applyRemoteDesktopLock(locked); }
        void handleTCPConnected(bool locked) { sink_->handleTCPConnected(locked); }
        void handleTCPLost() { sink_->handleTCPLost(); }
        void handleHIDReady() { sink_->handleHIDReady(); }

      private:
        friend class InputHotPathSink;
        explicit Locked(InputHotPathSink& sink) : sink_(&sink), guard_(sink.lock_) {}

        InputHotPathSink* sink_;
        std::unique_lock<std::mutex> guard_;
    };

    InputHotPathSink(std::shared_ptr<InputClient> client, std::shared_ptr<HIDAsyncWorker> hidWorker);
    InputHotPathSink(const InputHotPathSink&) = delete;
    InputHotPathSink& operator=(const InputHotPathSink&) = delete;

    Locked lock() { return Locked(*this); }

    // These take the lock themselves.
    bool enterRemoteBoundary(const RemoteModifierState& modifierState);
    bool synchronizeModifiers(const RemoteModifierState& modifierState);
    bool setRemoteDragVisual(bool on);
    bool queueTerminalLeftRelease();
    bool settleVirtualFileDropCursor(int32_t x, int32_t y);
    InputHotPathState snapshot();

    // Escape down and up (the peer's drag is over), a move to the point when
    // one is known, then the left button release.
    static std::vector<InputPacket> terminalLeftReleasePackets(std::optional<RemotePoint> point);

    // The records this sink builds.
    static InputPacket moveRecord(int32_t x, int32_t y);
    static InputPacket buttonRecord(RemoteMouseButton button, bool down);
    static InputPacket wheelRecord(int32_t delta, int32_t x, int32_t y);
    static InputPacket keyRecord(const WindowsKeyDescriptor& descriptor, bool down, bool numLockOn);
    static InputPacket keyStateSyncRecord(InputKeyboardStateFlags flags);
    static InputPacket dragVisualRecord(bool on);

    const std::shared_ptr<InputClient>& client() const { return client_; }
    const std::shared_ptr<HIDAsyncWorker>& hidWorker() const { return hidWorker_; }

  private:
    void resetTracking(bool keepLockStates);
    std::vector<InputPacket> releaseAllPackets(const std::string& reason);
    bool usesHIDRoute();
    // A session with a connected client, or else the HID route.
    bool gate();
    void leaveRemoteBoundary(const std::string& reason);
    bool sendMouseMove(int32_t x, int32_t y, bool priority);
    bool sendMouseButton(int32_t x, int32_t y, RemoteMouseButton button, bool down);
    bool sendWheel(int32_t delta, int32_t x, int32_t y);
    bool sendKey(const WindowsKeyDescriptor& descriptor, bool down);
    void applyRemoteDesktopLock(bool locked);
    void handleTCPConnected(bool locked);
    void handleTCPLost();
    void handleHIDReady();
    // The emulator takes over (when it can) and gets the modifier state while inside.
    void switchToHID(HIDRouteReason reason);
    void syncOverTCPIfInside();

    const std::shared_ptr<InputClient> client_;
    const std::shared_ptr<HIDAsyncWorker> hidWorker_;
    std::mutex lock_;
    InputHotPathState state_;
};

}  // namespace kavro
