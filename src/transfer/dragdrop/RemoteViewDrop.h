// The controller side of drag and drop, on the remote picture: files dropped
// there from this desktop become an HTTP offer to the peer, and the peer's
// announcement of files dragged out of its screen waits for the button to be
// released outside the picture, where they are pulled into the received-file
// folder (the peer's own drag is then ended through the acknowledger). Owns
// the hint shown over the remote view. Owned by the drag-and-drop controller;
// main thread only.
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
#include "transfer/dragdrop/DragDropSessionContext.h"

namespace kavro {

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

class RemoteViewDrop : public std::enable_shared_from_this<RemoteViewDrop> {
  public:
    static constexpr double dropDeliverySeconds = 0.08;
    static constexpr double pendingExpirySeconds = 15.0;
    static constexpr double insideCompletedWindowSeconds = 2.0;
    static constexpr double recentMouseUpSeconds = 0.8;
    static constexpr double lateAnnouncementSeconds = 0.35;

    using Acknowledger = std::function<bool()>;

    explicit RemoteViewDrop(std::shared_ptr<DragDropSessionContext> context) : context_(std::move(context)) {}
    ~RemoteViewDrop();
    RemoteViewDrop(const RemoteViewDrop&) = delete;
    RemoteViewDrop& operator=(const RemoteViewDrop&) = delete;

    void setWindowsRemoteDragAcknowledger(Acknowledger acknowledger) {
        windowsRemoteDragAcknowledger_ = std::move(acknowledger);
    }
    // Runs when a gesture starts in the remote view, before it is logged: the local file drag watcher
    // stands down.
    void setRemoteViewGestureHandler(std::function<void()> handler) {
        remoteViewGestureHandler_ = std::move(handler);
    }

    // The hint over the remote view.
    Observable<std::optional<std::string>> overlayText;

    // Forgets the session's drags and gestures (timers cancelled).
    void stop();

    void handleRemoteDragInfo(const Bytes& payload);
    void beginControllerGesture(bool inRemoteView);
    void updateLocalDragHover(bool active, bool insideRemoteVideo);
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
    const std::optional<PendingRemoteDrag>& pendingRemoteDrag() const { return pendingRemoteDrag_; }
    uint64_t controllerGestureID() const { return controllerGestureID_; }
    bool controllerGestureStartedInRemoteView() const { return controllerGestureStartedInRemoteView_; }
    bool controllerGestureLeftRemoteView() const { return controllerGestureLeftRemoteView_; }

  private:
    void finishViewDropOffer(const PreparedFileOfferResult& result);
    void completeRemoteDragInsideRemoteView(const std::string& reason);
    void recordInsideCompletedRemoteDrag(uint64_t dragID, const std::string& reason);
    void consumeRemoteDropOnMac(DragScreenPoint point);
    void deliverDrop(SessionGeneration generation, DragScreenPoint point, const PendingRemoteDrag& drag);
    void returnRemoteDragToStart(const std::string& reason);
    bool acknowledgeWindowsRemoteDrag(const std::string& reason);
    void schedulePendingRemoteExpiry(uint64_t dragID);
    void armPendingDrag();

    std::shared_ptr<DragDropSessionContext> context_;
    Acknowledger windowsRemoteDragAcknowledger_;
    std::function<void()> remoteViewGestureHandler_;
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
};

}  // namespace kavro
