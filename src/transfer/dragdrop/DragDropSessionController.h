// File drag and drop between the two machines, in both roles. On the
// controller it follows mouse gestures on the remote picture: files dropped
// there from the local desktop become an HTTP offer to the peer, and the
// peer's announcement of files dragged out of its screen is pulled into the
// received-file folder when the button is released outside the picture (the
// peer's own drag is then ended by a terminal left release through the input
// channel). On the controlled machine it watches left-button drags of the
// peer's injected mouse, catches the dragged files with a tiny window under
// the pointer and announces them to the controller; on a controller in
// virtual-screen mode the same watcher lets a local file drag be released on
// the remote screen. Created once by the composition root, started and
// stopped with the clipboard channel; main thread, except the event tap's
// handler, which only touches the bridge's flags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "base/Observable.h"
#include "model/Bytes.h"
#include "model/ClipboardMessageType.h"
#include "model/SessionState.h"
#include "model/StateEnums.h"
#include "model/VirtualScreenFileDragBridge.h"
#include "platform/DragCapturePanel.h"
#include "platform/DragEventTap.h"
#include "runtime/RuntimeStore.h"
#include "transfer/clipboard/ClipboardDragDrop.h"
#include "transfer/clipboard/ClipboardFileTransfer.h"
#include "transfer/dragdrop/ControlledDragEventMonitor.h"
#include "transfer/dragdrop/ControlledFileDragCaptureWindow.h"
#include "transfer/dragdrop/DragDropFileTransfer.h"

namespace kavro {

using platform::DragScreenPoint;

struct PendingRemoteDrag {
    uint64_t dragID = 0;
    uint64_t controllerGestureID = 0;
    int64_t count = 0;
    uint64_t totalBytes = 0;
    bool hasFolder = false;
    std::string detail;
    Bytes httpBeginPayload;
    bool armed = false;
    bool remoteInputTerminated = false;
    double receivedUptime = 0;
    bool operator==(const PendingRemoteDrag&) const = default;
};

struct ControllerMouseUpRecord {
    uint64_t controllerGestureID = 0;
    double uptime = 0;
    bool overRemoteView = false;
    bool remoteDragOutCandidate = false;
    DragScreenPoint screenPoint;
    bool operator==(const ControllerMouseUpRecord&) const = default;
};

struct FinderDragSourceContext {
    enum class Kind { window, desktop };
    Kind kind = Kind::window;
    int64_t windowNumber = 0;
    std::string windowTitle;
    DragScreenPoint mouseDownPoint;
    bool operator==(const FinderDragSourceContext&) const = default;
    std::string summary() const;
};

// The platform pieces; each may be left empty (no tap: the monitor fails to start; no panel: nothing is
// caught).
struct DragDropServices {
    std::function<std::unique_ptr<platform::DragEventTap>()> makeEventTap;
    std::function<std::shared_ptr<platform::DragCapturePanel>()> makeCapturePanel;
    // Whether a local path names a folder (default: the file system, following links).
    std::function<bool(const std::string& path)> isDirectory;
};

class DragDropSessionController final : public ClipboardDragDrop,
                                        public std::enable_shared_from_this<DragDropSessionController> {
  public:
    static constexpr uint64_t firstDragID = 7200001;
    static constexpr double controlledCaptureShowDistance = 8.0;
    static constexpr double captureWithdrawalSeconds = 0.65;
    static constexpr double captureWithdrawalTravel = 900;
    static constexpr double staleGestureSeconds = 0.65;
    static constexpr double cleanupSeconds = 2.0;
    static constexpr double announcedCleanupSeconds = 3.0;
    static constexpr double statusTimeoutSeconds = 2.0;
    static constexpr double dropDeliverySeconds = 0.08;
    static constexpr double pendingExpirySeconds = 15.0;
    static constexpr double insideCompletedWindowSeconds = 2.0;
    static constexpr double recentMouseUpSeconds = 0.8;
    static constexpr double lateAnnouncementSeconds = 0.35;
    static constexpr double virtualScreenOfferSeconds = 0.26;

    // (type, transfer id, total size, offset, flags, payload); the clipboard channel queues it.
    using PacketSender = ClipboardPacketSender;
    using Acknowledger = std::function<bool()>;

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

    static std::shared_ptr<DragDropSessionController> create(
        std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<VirtualScreenFileDragBridge> bridge,
        DragDropServices services = {});
    ~DragDropSessionController() override;
    DragDropSessionController(const DragDropSessionController&) = delete;
    DragDropSessionController& operator=(const DragDropSessionController&) = delete;

    // Wiring (composition root).
    void setFileTransferController(std::shared_ptr<DragDropFileTransfer> transfer) {
        fileTransferController_ = std::move(transfer);
    }
    void setWindowsRemoteDragAcknowledger(Acknowledger acknowledger) {
        windowsRemoteDragAcknowledger_ = std::move(acknowledger);
    }
    void setPacketSender(PacketSender sender) { packetSender_ = std::move(sender); }

    // The hint over the remote view on the controller.
    Observable<std::optional<std::string>> overlayText;

    // Session (the clipboard channel).
    void start(SessionRole role, SessionGeneration generation) override;
    void stop(const std::string& reason) override;
    void handleRemoteDragInfo(const Bytes& payload) override;

    // Controller side: the remote input view and the virtual screen.
    void beginControllerGesture(bool inRemoteView);
    void updateLocalDragHover(bool active, bool insideRemoteVideo);
    // sourcePoint: the remote picture's point under the view point, none outside the picture.
    bool isPointInsideRemoteVideo(const std::optional<DragScreenPoint>& sourcePoint) const;
    bool handleLocalFilesDropped(const std::vector<std::string>& fileURLs,
                                 const std::optional<DragScreenPoint>& sourcePoint);
    void handlePointerReturnedToMac(const std::string& reason);
    bool handleControllerMouseUp(DragScreenPoint screenPoint, bool insideRemoteView);
    void cancelGesture(const std::string& reason, bool showCancelledMessage);
    void clearControllerGestureFlags() {
        controllerGestureStartedInRemoteView_ = false;
        controllerGestureLeftRemoteView_ = false;
    }
    bool hasArmedPendingRemoteDrag() const { return pendingRemoteDrag_ && pendingRemoteDrag_->armed; }

    // Controlled side (and the controller's own mouse in virtual-screen mode).
    void handleControlledGestureEvent(const platform::InjectedDragGestureEvent& event);
    void handleCaptureWindowFiles(uint64_t sequence, const std::vector<std::string>& fileURLs);
    void handleControllerEscapeAcknowledgement();

    // Virtual screen.
    void handleVirtualScreenEntered(DragScreenPoint localPoint, DragScreenPoint remotePoint);
    void handleVirtualScreenReturned(const std::string& reason);
    // fileOfferFinished runs exactly once with the outcome.
    void handleVirtualScreenRemoteRelease(DragScreenPoint remotePoint,
                                          std::function<void(bool)> fileOfferFinished);

    // State, for the views and tests.
    SessionRole role() const { return role_; }
    const std::optional<SessionGeneration>& activeGeneration() const { return activeGeneration_; }
    uint64_t nextDragID() const { return nextDragID_; }
    const std::optional<PendingRemoteDrag>& pendingRemoteDrag() const { return pendingRemoteDrag_; }
    uint64_t controllerGestureID() const { return controllerGestureID_; }
    bool controllerGestureStartedInRemoteView() const { return controllerGestureStartedInRemoteView_; }
    bool controllerGestureLeftRemoteView() const { return controllerGestureLeftRemoteView_; }
    const std::optional<ControlledGesture>& controlledGesture() const { return controlledGesture_; }
    uint64_t controlledGestureSequence() const { return controlledGestureSequence_; }
    bool isEventMonitorRunning() const { return controlledEventMonitor_ != nullptr; }
    // Created on first use.
    ControlledFileDragCaptureWindow& controlledCaptureWindow();

    void publishLocalDragState(LocalDragPhase phase, const std::vector<std::string>& urls,
                               std::optional<uint64_t> totalBytes, const std::string& source,
                               const std::string& reason);
    void resetLocalDragState(const std::string& reason);

  private:
    DragDropSessionController(std::weak_ptr<RuntimeStore> runtimeStore,
                              std::shared_ptr<VirtualScreenFileDragBridge> bridge, DragDropServices services);

    bool isLive() const;
    bool isLive(SessionGeneration generation) const;
    double uptime() const;
    void postMessage(const std::string& text);
    void send(ClipboardMessageType type, uint64_t transferID, uint64_t totalSize, Bytes payload);
    // Records the offer with the file transfer (named by `source`) and sends its HTTP begin.
    void sendHTTPFileBegin(const PreparedFileOffer& offer, const std::string& source);
    bool hasFolder(const std::vector<std::string>& urls) const;

    // Controller side.
    void finishViewDropOffer(const PreparedFileOfferResult& result);
    void completeRemoteDragInsideRemoteView(const std::string& reason);
    void recordInsideCompletedRemoteDrag(uint64_t dragID, const std::string& reason);
    void consumeRemoteDropOnMac(DragScreenPoint point);
    void deliverDrop(SessionGeneration generation, DragScreenPoint point, const PendingRemoteDrag& drag);
    void returnRemoteDragToStart(const std::string& reason);
    bool acknowledgeWindowsRemoteDrag(const std::string& reason);
    void schedulePendingRemoteExpiry(uint64_t dragID);
    void armPendingDrag();

    // Source monitor.
    void startControlledEventMonitor(SessionGeneration generation);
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
    void scheduleControlledGestureCleanup(uint64_t sequence);
    void scheduleLocalDragStatusTimeout(double seconds);
    void suppressControlledCaptureForRemoteViewGesture();

    // Virtual screen.
    void startVirtualScreenOffer(uint64_t sequence, SessionGeneration generation,
                                 std::vector<std::string> urls, std::function<void(bool)> fileOfferFinished);
    void finishVirtualScreenOffer(const PreparedFileOfferResult& result, uint64_t sequence,
                                  SessionGeneration generation,
                                  const std::function<void(bool)>& fileOfferFinished);

    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<DragDropFileTransfer> fileTransferController_;
    std::shared_ptr<VirtualScreenFileDragBridge> virtualScreenDragBridge_;
    Acknowledger windowsRemoteDragAcknowledger_;
    PacketSender packetSender_;
    DragDropServices services_;
    std::optional<SessionGeneration> activeGeneration_;
    SessionRole role_ = SessionRole::none;
    uint64_t nextDragID_ = firstDragID;
    std::optional<PendingRemoteDrag> pendingRemoteDrag_;
    uint64_t controllerGestureID_ = 0;
    uint64_t consumedRemoteDragID_ = 0;
    double consumedRemoteDragUptime_ = 0;
    uint64_t insideCompletedRemoteDragID_ = 0;
    double insideCompletedRemoteDragUptime_ = 0;
    bool controllerGestureStartedInRemoteView_ = false;
    bool controllerGestureLeftRemoteView_ = false;
    std::optional<ControllerMouseUpRecord> lastControllerMouseUp_;
    TimerHandle pendingRemoteExpiryTask_;
    uint64_t controlledGestureSequence_ = 0;
    std::optional<ControlledGesture> controlledGesture_;
    TimerHandle controlledCleanupTask_;
    std::unique_ptr<ControlledDragEventMonitor> controlledEventMonitor_;
    std::unique_ptr<ControlledFileDragCaptureWindow> controlledCaptureWindow_;
};

}  // namespace kavro
