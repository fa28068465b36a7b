// What the remote input capture view asks of drag and drop between the two
// machines: the controller-side gesture bookkeeping of a left-button drag that
// leaves the remote picture, the local file drags over it, and the cursor
// rule's question. The composition root adapts the drag-and-drop controller
// to it; until that controller exists in a process, InactiveRemoteDragGestures
// answers as a drag-and-drop controller without a session does. Main thread.
#pragma once

#include <string>
#include <vector>

#include "model/Geometry.h"
#include "model/SessionState.h"
#include "video_receive/VideoViewportGeometry.h"

namespace kavro {

class RemoteDragGestures {
  public:
    virtual ~RemoteDragGestures() = default;

    virtual SessionRole role() const = 0;
    // A file offer from the peer's drag is ready to be dropped here.
    virtual bool hasArmedPendingRemoteDrag() const = 0;
    virtual void beginControllerGesture(bool startedInRemoteView) = 0;
    // The pointer of a gesture that began on the remote picture is back on this machine's desktop.
    virtual void handlePointerReturnedToLocalScreen(const std::string& reason) = 0;
    // True when the release dropped a pending remote drag here (consumed).
    virtual bool handleControllerMouseUp(Point screenPoint, bool insideRemoteView) = 0;
    virtual void cancelGesture(const std::string& reason, bool announce) = 0;
    // Both controller gesture flags (started in the remote view, left it) become false.
    virtual void clearControllerGestureFlags() = 0;
    virtual void updateLocalDragHover(bool active, bool insideRemoteVideo) = 0;
    virtual bool isPointInsideRemoteVideo(Point viewPoint, const VideoViewportMapping& mapping) = 0;
    virtual bool handleLocalFilesDropped(const std::vector<std::string>& fileURLs, Point viewPoint,
                                         const VideoViewportMapping& mapping) = 0;
};

class InactiveRemoteDragGestures final : public RemoteDragGestures {
  public:
    SessionRole role() const override { return SessionRole::none; }
    bool hasArmedPendingRemoteDrag() const override { return false; }
    void beginControllerGesture(bool) override {}
    void handlePointerReturnedToLocalScreen(const std::string&) override {}
    bool handleControllerMouseUp(Point, bool) override { return false; }
    void cancelGesture(const std::string&, bool) override {}
    void clearControllerGestureFlags() override {}
    void updateLocalDragHover(bool, bool) override {}
    bool isPointInsideRemoteVideo(Point, const VideoViewportMapping&) override { return false; }
    bool handleLocalFilesDropped(const std::vector<std::string>&, Point,
                                 const VideoViewportMapping&) override {
        return false;
    }
};

}  // namespace kavro
