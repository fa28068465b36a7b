// The input layer over the remote picture in the controller's main window. It
// turns the local mouse, wheel and keyboard into input for the peer while the
// pointer is over the picture (positions mapped through the presenter's
// viewport to remote desktop pixels, keys looked up in the key table), hands
// local file drags over the picture to drag and drop, and owns the controller
// side of a left-button drag that leaves the window: it watches the button by
// a 30 ms poll and a global release monitor and makes sure the peer sees the
// button released. Everything goes to the hot path of the controller input
// session, whose remote boundary it shares with the virtual screen: while the
// virtual screen holds the input it stands aside, neither entering nor
// leaving that boundary, and takes no focus loss for the user's. Main thread only; drives one
// InputCaptureSurface, which delivers its events here. Writes no log line for a key or a pointer move.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/Executor.h"
#include "input/InputSessionController.h"
#include "input/RemoteDragGestures.h"
#include "input/virtual_screen/VirtualScreenInputHold.h"
#include "platform/GlobalPointer.h"
#include "platform/InputCaptureSurface.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoViewportGeometry.h"

namespace kavro {

class RemoteInputCaptureView final : public platform::InputCaptureEventHandler,
                                     public std::enable_shared_from_this<RemoteInputCaptureView> {
  public:
    static constexpr double pollIntervalSeconds = 0.03;
    static constexpr double fallbackReleaseDelaySeconds = 0.5;
    static constexpr int32_t wheelUnitsPerNotch = 120;
    static constexpr int32_t maximumWheelDelta = 960;
    static constexpr double preciseScrollPointsPerNotch = 10;

    // The controller input session outlives the view; it is held weakly all the same,
    // as is the virtual screen (none where there is no virtual screen).
    static std::shared_ptr<RemoteInputCaptureView> create(
        std::weak_ptr<InputSessionController> controller,
        std::shared_ptr<RemoteDragGestures> dragDropController,
        std::shared_ptr<VideoFramePresenter> videoPresenter,
        std::shared_ptr<platform::GlobalPointer> globalPointer,
        std::weak_ptr<const VirtualScreenInputHold> virtualScreen = {});
    RemoteInputCaptureView(const RemoteInputCaptureView&) = delete;
    RemoteInputCaptureView& operator=(const RemoteInputCaptureView&) = delete;
    ~RemoteInputCaptureView() override;

    // The surface this view covers; it must tell surfaceWillBeDestroyed() before it goes.
    void attach(platform::InputCaptureSurface* surface);
    // The wrapper's values: whether remote input may be captured now, and the video sizes.
    void configure(bool enabled, Size streamSize, Size desktopSize);
    // The wrapper is dismantled: everything still pressed on the peer is released.
    void teardown();

    // The wheel steps of one event, in units of 120 per notch (updates the precise remainder).
    int32_t wheelDelta(const platform::InputCaptureWheelEvent& event);

    // InputCaptureEventHandler.
    void mouseEntered(const platform::InputCapturePointerEvent& event) override;
    void mouseMoved(const platform::InputCapturePointerEvent& event) override;
    void mouseExited(const platform::InputCapturePointerEvent& event) override;
    void mouseDragged(const platform::InputCapturePointerEvent& event) override;
    void otherMouseDragged(const platform::InputCapturePointerEvent& event) override;
    bool mouseDown(const platform::InputCapturePointerEvent& event) override;
    bool mouseUp(const platform::InputCapturePointerEvent& event) override;
    bool rightMouseDown(const platform::InputCapturePointerEvent& event) override;
    bool rightMouseUp(const platform::InputCapturePointerEvent& event) override;
    bool otherMouseDown(const platform::InputCapturePointerEvent& event) override;
    bool otherMouseUp(const platform::InputCapturePointerEvent& event) override;
    bool scrollWheel(const platform::InputCaptureWheelEvent& event) override;
    bool keyDown(const platform::InputCaptureKeyEvent& event) override;
    bool keyUp(const platform::InputCaptureKeyEvent& event) override;
    bool claimsKeyEquivalent(const platform::InputCaptureKeyEvent& event) override;
    // The window's own shortcuts, never sent to the peer: Control+Alt+0 and Control+Alt+Shift+F10/F11.
    static bool isReservedShortcut(const platform::InputCaptureKeyEvent& event);
    void windowDidResignKey() override;
    void windowWillClose() override;
    void movedToWindow(bool hasWindow) override;
    platform::InputCaptureDragOperation draggingEntered(const platform::InputCaptureFileDrag& drag) override;
    platform::InputCaptureDragOperation draggingUpdated(const platform::InputCaptureFileDrag& drag) override;
    void draggingExited() override;
    bool prepareForDragOperation(const platform::InputCaptureFileDrag& drag) override;
    bool performDragOperation(const platform::InputCaptureFileDrag& drag) override;
    void concludeDragOperation() override;
    void surfaceWillBeDestroyed() override;

    // Read-outs for tests.
    bool isRemoteContentActive() const { return remoteContentActive_; }
    bool isLeftButtonGestureActive() const { return leftButtonGestureActive_; }
    bool isLeftDragLetterboxClamped() const { return leftDragLetterboxClamped_; }
    bool isRemoteDragTakeoverActive() const { return remoteDragTakeoverActive_; }
    bool isLocalFileDragActive() const { return localFileDragActive_; }
    bool isNumLockOn() const { return numLockOn_; }
    double preciseWheelRemainder() const { return preciseWheelRemainder_; }
    const std::set<uint16_t>& modifierKeyCodesDown() const { return modifierKeyCodesDown_; }
    bool isPolling() const { return dragGesturePollTask_.has_value(); }
    bool hasGlobalLeftMouseUpMonitor() const { return globalLeftMouseUpMonitor_ != nullptr; }
    bool isFallbackReleaseScheduled() const { return dragFallbackReleaseTask_.has_value(); }
    bool isRemoteFileDragCursorActive() const { return macRemoteFileDragCursorActive_; }

  private:
    RemoteInputCaptureView(std::weak_ptr<InputSessionController> controller,
                           std::shared_ptr<RemoteDragGestures> dragDropController,
                           std::shared_ptr<VideoFramePresenter> videoPresenter,
                           std::shared_ptr<platform::GlobalPointer> globalPointer,
                           std::weak_ptr<const VirtualScreenInputHold> virtualScreen);

    VideoViewportMapping mapping() const;
    // For buttons and the wheel: none while disabled or without video sizes.
    std::optional<RemotePoint> remotePointOfEvent(Point viewPoint) const;
    bool isInsideView(Point screenPoint) const;
    bool isKeyWindow() const;
    std::shared_ptr<InputHotPathSink> hotPath() const;
    bool virtualScreenHoldsInput() const;

    void leaveRemoteContent(const std::string& reason);
    void enterRemoteContentIfNeeded();
    void handlePointer(const platform::InputCapturePointerEvent& event);
    bool sendButton(RemoteMouseButton button, bool down, Point viewPoint);
    void finishLeftGesture(bool inside, const std::string& source, Point screenPoint);
    bool sendLeftReleaseAt(Point screenPoint);
    void beginRemoteDragTakeover(const std::string& reason);
    void startPoll();
    void pollTick();
    void handleGlobalLeftMouseUp();
    // A release found by the poll or the monitor: sent at once inside, by the fallback outside.
    void endLeftGestureAt(Point location, bool inside, const std::string& source);
    void scheduleFallbackRelease();
    void cancelPoll();
    void cancelFallbackRelease();
    void updateRemoteFileDragCursor(Point screenPoint);
    void setRemoteFileDragCursor(bool active, const std::string& reason);
    bool handleKey(const platform::InputCaptureKeyEvent& event, bool down);
    bool handleModifierKey(const platform::InputCaptureKeyEvent& event, bool pressed);
    // Both the drag-and-drop gesture and its two flags end.
    void cancelDragGesture(const std::string& reason);
    void storeLockStates(uint64_t modifierFlags);
    bool isDragOverRemoteVideo(const platform::InputCaptureFileDrag& drag);

    std::weak_ptr<InputSessionController> controller_;
    std::shared_ptr<RemoteDragGestures> dragDropController_;
    std::shared_ptr<VideoFramePresenter> videoPresenter_;
    std::shared_ptr<platform::GlobalPointer> globalPointer_;
    std::weak_ptr<const VirtualScreenInputHold> virtualScreen_;
    platform::InputCaptureSurface* surface_ = nullptr;

    bool enabled_ = false;
    Size streamSize_;
    Size desktopSize_;
    bool remoteContentActive_ = false;
    std::set<uint16_t> modifierKeyCodesDown_;
    bool numLockOn_ = true;
    double preciseWheelRemainder_ = 0;
    bool leftButtonGestureActive_ = false;
    bool leftDragLetterboxClamped_ = false;
    bool remoteDragTakeoverActive_ = false;
    bool localFileDragActive_ = false;
    // The left release of the current press has reached the peer (through the
    // poll or the global monitor before the view's own release event).
    bool leftReleaseSent_ = false;
    std::unique_ptr<platform::GlobalMonitorToken> globalLeftMouseUpMonitor_;
    std::optional<TimerHandle> dragGesturePollTask_;
    std::optional<TimerHandle> dragFallbackReleaseTask_;
    bool macRemoteFileDragCursorActive_ = false;
};

}  // namespace kavro
