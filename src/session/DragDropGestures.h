// The remote input view's and the virtual screen's side of drag and drop, and
// the controlled input's Escape acknowledgement: their gesture, hover, drop,
// edge-crossing and Escape calls forwarded to the drag-and-drop controller,
// held weakly, with the view's geometry turned into
// the question the controller asks (is there a remote picture point under the
// view point). Without the controller it answers as an inactive one, and a
// release on the remote screen reports that no offer went out. Main thread.
#pragma once

#include <memory>

#include "input/ControlledInputSessionController.h"
#include "input/RemoteDragGestures.h"
#include "input/virtual_screen/VirtualScreenDragHandover.h"
#include "transfer/dragdrop/DragDropSessionController.h"

namespace kavro {

class DragDropGestures final : public RemoteDragGestures,
                               public VirtualScreenDragHandover,
                               public EscapeAcknowledgementTarget {
  public:
    explicit DragDropGestures(std::weak_ptr<DragDropSessionController> controller)
        : controller_(std::move(controller)) {}

    SessionRole role() const override;
    bool hasArmedPendingRemoteDrag() const override;
    void beginControllerGesture(bool startedInRemoteView) override;
    void handlePointerReturnedToLocalScreen(const std::string& reason) override;
    bool handleControllerMouseUp(Point screenPoint, bool insideRemoteView) override;
    void cancelGesture(const std::string& reason, bool announce) override;
    void clearControllerGestureFlags() override;
    void updateLocalDragHover(bool active, bool insideRemoteVideo) override;
    bool isPointInsideRemoteVideo(Point viewPoint, const VideoViewportMapping& mapping) override;
    bool handleLocalFilesDropped(const std::vector<std::string>& fileURLs, Point viewPoint,
                                 const VideoViewportMapping& mapping) override;

    void handleVirtualScreenEntered(Point localPoint, Point remotePoint) override;
    void handleVirtualScreenRemoteRelease(Point remotePoint,
                                          std::function<void(bool success)> completion) override;
    void handleVirtualScreenReturned(const std::string& reason) override;

    // The controlled side: the peer's Escape ends the announced drag here.
    void handleControllerEscapeAcknowledgement() override;

  private:
    std::weak_ptr<DragDropSessionController> controller_;
};

}  // namespace kavro
