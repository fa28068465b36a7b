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
// handler, which only touches the bridge's flags. The work is done by three
// collaborators it owns: the remote-view drop, the drag source watcher and
// the virtual-screen drag offer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Observable.h"
#include "model/Bytes.h"
#include "model/SessionState.h"
#include "model/StateEnums.h"
#include "model/VirtualScreenFileDragBridge.h"
#include "runtime/RuntimeStore.h"
#include "transfer/clipboard/ClipboardDragDrop.h"
#include "transfer/dragdrop/ControlledDragSource.h"
#include "transfer/dragdrop/DragDropSessionContext.h"
#include "transfer/dragdrop/RemoteViewDrop.h"
#include "transfer/dragdrop/VirtualScreenDragOffer.h"

namespace kavro {

class DragDropSessionController final : public ClipboardDragDrop {
  public:
    // (type, transfer id, total size, offset, flags, payload); the clipboard channel queues it.
    using PacketSender = ClipboardPacketSender;
    using Acknowledger = RemoteViewDrop::Acknowledger;
    using ControlledGesture = ControlledDragSource::ControlledGesture;

    static std::shared_ptr<DragDropSessionController> create(
        std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<VirtualScreenFileDragBridge> bridge,
        DragDropServices services = {});
    ~DragDropSessionController() override = default;
    DragDropSessionController(const DragDropSessionController&) = delete;
    DragDropSessionController& operator=(const DragDropSessionController&) = delete;

    // Wiring (composition root).
    void setFileTransferController(std::shared_ptr<DragDropFileTransfer> transfer) {
        context_->fileTransfer = std::move(transfer);
    }
    void setWindowsRemoteDragAcknowledger(Acknowledger acknowledger) {
        remoteView_->setWindowsRemoteDragAcknowledger(std::move(acknowledger));
    }
    void setPacketSender(PacketSender sender) { context_->packetSender = std::move(sender); }

    // The hint over the remote view on the controller.
    Observable<std::optional<std::string>>& overlayText;

    // Session (the clipboard channel).
    void start(SessionRole role, SessionGeneration generation) override;
    void stop(const std::string& reason) override;
    void handleRemoteDragInfo(const Bytes& payload) override { remoteView_->handleRemoteDragInfo(payload); }

    // Controller side: the remote input view and the virtual screen.
    void beginControllerGesture(bool inRemoteView) { remoteView_->beginControllerGesture(inRemoteView); }
    void updateLocalDragHover(bool active, bool insideRemoteVideo) {
        remoteView_->updateLocalDragHover(active, insideRemoteVideo);
    }
    // sourcePoint: the remote picture's point under the view point, none outside the picture.
    bool isPointInsideRemoteVideo(const std::optional<DragScreenPoint>& sourcePoint) const {
        return remoteView_->isPointInsideRemoteVideo(sourcePoint);
    }
    bool handleLocalFilesDropped(const std::vector<std::string>& fileURLs,
                                 const std::optional<DragScreenPoint>& sourcePoint) {
        return remoteView_->handleLocalFilesDropped(fileURLs, sourcePoint);
    }
    void handlePointerReturnedToMac(const std::string& reason) {
        remoteView_->handlePointerReturnedToMac(reason);
    }
    bool handleControllerMouseUp(DragScreenPoint screenPoint, bool insideRemoteView) {
        return remoteView_->handleControllerMouseUp(screenPoint, insideRemoteView);
    }
    void cancelGesture(const std::string& reason, bool showCancelledMessage) {
        remoteView_->cancelGesture(reason, showCancelledMessage);
    }
    void clearControllerGestureFlags() { remoteView_->clearControllerGestureFlags(); }
    bool hasArmedPendingRemoteDrag() const { return remoteView_->hasArmedPendingRemoteDrag(); }

    // Controlled side (and the controller's own mouse in virtual-screen mode).
    void handleControlledGestureEvent(const platform::InjectedDragGestureEvent& event) {
        source_->handleControlledGestureEvent(event);
    }
    void handleCaptureWindowFiles(uint64_t sequence, const std::vector<std::string>& fileURLs) {
        source_->handleCaptureWindowFiles(sequence, fileURLs);
    }
    void handleControllerEscapeAcknowledgement() { source_->handleControllerEscapeAcknowledgement(); }

    // Virtual screen.
    void handleVirtualScreenEntered(DragScreenPoint localPoint, DragScreenPoint remotePoint) {
        virtualScreenOffer_->handleVirtualScreenEntered(localPoint, remotePoint);
    }
    void handleVirtualScreenReturned(const std::string& reason) {
        virtualScreenOffer_->handleVirtualScreenReturned(reason);
    }
    // fileOfferFinished runs exactly once with the outcome.
    void handleVirtualScreenRemoteRelease(DragScreenPoint remotePoint,
                                          std::function<void(bool)> fileOfferFinished) {
        virtualScreenOffer_->handleVirtualScreenRemoteRelease(remotePoint, std::move(fileOfferFinished));
    }

    // State, for the views and tests.
    SessionRole role() const { return context_->role; }
    const std::optional<SessionGeneration>& activeGeneration() const { return context_->activeGeneration; }
    uint64_t nextDragID() const { return source_->nextDragID(); }
    const std::optional<PendingRemoteDrag>& pendingRemoteDrag() const {
        return remoteView_->pendingRemoteDrag();
    }
    uint64_t controllerGestureID() const { return remoteView_->controllerGestureID(); }
    bool controllerGestureStartedInRemoteView() const {
        return remoteView_->controllerGestureStartedInRemoteView();
    }
    bool controllerGestureLeftRemoteView() const { return remoteView_->controllerGestureLeftRemoteView(); }
    const std::optional<ControlledGesture>& controlledGesture() const { return source_->controlledGesture(); }
    uint64_t controlledGestureSequence() const { return source_->controlledGestureSequence(); }
    bool isEventMonitorRunning() const { return source_->isEventMonitorRunning(); }
    // Created on first use.
    ControlledFileDragCaptureWindow& controlledCaptureWindow() { return source_->controlledCaptureWindow(); }

    void publishLocalDragState(LocalDragPhase phase, const std::vector<std::string>& urls,
                               std::optional<uint64_t> totalBytes, const std::string& source,
                               const std::string& reason) {
        context_->publishLocalDragState(phase, urls, totalBytes, source, reason);
    }
    void resetLocalDragState(const std::string& reason) { context_->resetLocalDragState(reason); }

  private:
    DragDropSessionController(std::shared_ptr<DragDropSessionContext> context,
                              std::shared_ptr<RemoteViewDrop> remoteView);

    std::shared_ptr<DragDropSessionContext> context_;
    std::shared_ptr<RemoteViewDrop> remoteView_;
    std::shared_ptr<ControlledDragSource> source_;
    std::shared_ptr<VirtualScreenDragOffer> virtualScreenOffer_;
};

}  // namespace kavro
