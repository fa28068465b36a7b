// The file-drag source watcher: follows left-button gestures through the
// event monitor, shows the catch window under the pointer once the drag has
// travelled far enough, and on the controlled machine announces the caught
// files to the controller as a remote drag. On a controller in virtual-screen
// mode the same watcher catches a local file drag that may cross onto the
// remote screen. Owned by the drag-and-drop controller; main thread, except
// the event monitor's handler, which only touches the bridge's flags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "transfer/dragdrop/ControlledDragEventMonitor.h"
#include "transfer/dragdrop/ControlledFileDragCaptureWindow.h"
#include "transfer/dragdrop/DragDropSessionContext.h"

namespace kavro {

struct FinderDragSourceContext {
    enum class Kind { window, desktop };
    Kind kind = Kind::window;
    int64_t windowNumber = 0;
    std::string windowTitle;
    DragScreenPoint mouseDownPoint;
    bool operator==(const FinderDragSourceContext&) const = default;
    std::string summary() const;
};

class ControlledDragSource : public std::enable_shared_from_this<ControlledDragSource> {
  public:
    static constexpr uint64_t firstDragID = 7200001;
    static constexpr double controlledCaptureShowDistance = 8.0;
    static constexpr double captureWithdrawalSeconds = 0.65;
    static constexpr double captureWithdrawalTravel = 900;
    static constexpr double staleGestureSeconds = 0.65;
    static constexpr double cleanupSeconds = 2.0;
    static constexpr double announcedCleanupSeconds = 3.0;
    static constexpr double statusTimeoutSeconds = 2.0;

    struct ControlledGesture {
        uint64_t sequence = 0;
        DragScreenPoint startPoint;
        DragScreenPoint lastPoint;
        bool leftDown = true;
        bool thresholdReached = false;
        bool selectionReady = false;
        std::vector<std::string> selectedURLs;
        std::optional<FinderDragSourceContext> sourceContext;
        bool publishInProgress = false;
        bool published = false;
        std::optional<double> endedUptime;
        double cumulativeDistance = 0;
        bool captureWindowShown = false;
        double captureWindowShownAtDistance = 0;
        double captureWindowShownUptime = 0;
        bool captureWindowExpired = false;
        bool captureEligible = false;
        bool virtualScreenEntered = false;
        bool virtualScreenTransferStarted = false;
    };

    // remoteViewGestureActive: whether the controller's current gesture started in the remote view
    // (its presses there are the remote machine's, not a local file drag).
    ControlledDragSource(std::shared_ptr<DragDropSessionContext> context,
                         std::function<bool()> remoteViewGestureActive)
        : context_(std::move(context)), remoteViewGestureActive_(std::move(remoteViewGestureActive)) {}
    ~ControlledDragSource();
    ControlledDragSource(const ControlledDragSource&) = delete;
    ControlledDragSource& operator=(const ControlledDragSource&) = delete;

    // Starts the event monitor for the session; a failed start shows the error phase.
    void start(SessionGeneration generation);
    // Stops the monitor, hides the catch window and forgets the gesture.
    void stop(const std::string& reason);

    void handleControlledGestureEvent(const platform::InjectedDragGestureEvent& event);
    void handleCaptureWindowFiles(uint64_t sequence, const std::vector<std::string>& fileURLs);
    void handleControllerEscapeAcknowledgement();
    void suppressControlledCaptureForRemoteViewGesture();
    // After an announcement or an offer: the gesture is forgotten 3 s later, else 2 s.
    void scheduleControlledGestureCleanup(uint64_t sequence);

    // Created on first use.
    ControlledFileDragCaptureWindow& controlledCaptureWindow();
    // The watched gesture; the virtual-screen offer takes it over on the controller.
    std::optional<ControlledGesture>& controlledGesture() { return controlledGesture_; }
    const std::optional<ControlledGesture>& controlledGesture() const { return controlledGesture_; }
    uint64_t controlledGestureSequence() const { return controlledGestureSequence_; }
    uint64_t nextDragID() const { return nextDragID_; }
    bool isEventMonitorRunning() const { return controlledEventMonitor_ != nullptr; }

  private:
    void handleTappedEvent(const platform::InjectedDragGestureEvent& event, bool injected,
                           SessionGeneration generation);
    void handleLeftDown(DragScreenPoint point);
    void handleLeftDragged(DragScreenPoint point);
    void handleLeftUp();
    void handleCancelled(const std::string& reason);
    void publishControlledDragIfReady();
    void finishControlledDragOffer(const PreparedFileOfferResult& result, uint64_t sequence,
                                   SessionGeneration generation, const std::vector<std::string>& urls,
                                   const std::string& sourceText, uint64_t dragID);
    void scheduleLocalDragStatusTimeout(double seconds);
    bool isRemoteViewGesture() const { return remoteViewGestureActive_ && remoteViewGestureActive_(); }

    std::shared_ptr<DragDropSessionContext> context_;
    std::function<bool()> remoteViewGestureActive_;
    uint64_t nextDragID_ = firstDragID;
    uint64_t controlledGestureSequence_ = 0;
    std::optional<ControlledGesture> controlledGesture_;
    TimerHandle controlledCleanupTask_;
    std::unique_ptr<ControlledDragEventMonitor> controlledEventMonitor_;
    std::unique_ptr<ControlledFileDragCaptureWindow> controlledCaptureWindow_;
};

}  // namespace kavro
