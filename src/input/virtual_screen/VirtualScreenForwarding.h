// The router's decisions carried out: each one becomes calls on the controller
// input path's hot path (on the router's queue, while the event tap waits),
// and everything that touches the cursor, the status line or drag and drop
// becomes a main-thread task. Owned by the virtual screen controller, which
// installs it on its router and asks it to give the local cursor back when the
// virtual screen stops, exits or goes inactive. The router callbacks and the
// main-thread tasks hold it weakly; the cursor state is main thread only,
// except `isOnRemoteScreen`, which the router's queue sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Executor.h"
#include "input/InputHotPathSink.h"
#include "input/RemoteDragGestures.h"
#include "input/virtual_screen/VirtualScreenDragHandover.h"
#include "input/virtual_screen/VirtualScreenEventRouter.h"
#include "input/virtual_screen/VirtualScreenPointer.h"

namespace kavro {

struct VirtualScreenForwardingParts {
    std::shared_ptr<InputHotPathSink> hotPath;
    std::shared_ptr<VirtualScreenPointer> pointer;
    std::weak_ptr<RemoteDragGestures> dragGestures;
    std::weak_ptr<VirtualScreenDragHandover> dragHandover;
    // The status line's text; main thread.
    std::function<void(const std::string&)> showMessage;
};

class VirtualScreenForwarding : public std::enable_shared_from_this<VirtualScreenForwarding> {
  public:
    static constexpr double remoteDragMonitorIntervalSeconds = 0.03;

    static std::shared_ptr<VirtualScreenForwarding> create(VirtualScreenForwardingParts parts);
    ~VirtualScreenForwarding();
    VirtualScreenForwarding(const VirtualScreenForwarding&) = delete;
    VirtualScreenForwarding& operator=(const VirtualScreenForwarding&) = delete;

    // Points the router's seven callbacks here.
    void installOn(VirtualScreenEventRouter& router);

    // Ends a carried-back drag's watch (releasing the peer's button) and the copy cursor.
    void resetRemoteFileCursor(const std::string& reason);
    // The above, then the local cursor shown and tied to the mouse again.
    void restoreLocalCursor();
    // The HTTP offer that followed a drop on the peer's screen has ended or could not start.
    void fileOfferFinished(bool success);

    bool isCursorHidden() const { return cursorHidden_; }
    bool isOnRemoteScreen() const { return onRemoteScreen_.load(); }
    bool isRemoteFileDragCursorActive() const { return remoteFileDragCursorActive_; }

  private:
    explicit VirtualScreenForwarding(VirtualScreenForwardingParts parts);

    // Router queue.
    bool handleEnter(const VirtualScreenEnterAction& action);
    bool handleMove(const VirtualScreenMoveAction& action);
    bool handleButton(const VirtualScreenButtonAction& action);
    bool handleWheel(const VirtualScreenWheelAction& action);
    bool handleKey(const VirtualScreenKeyAction& action);
    bool handleFlags(const VirtualScreenFlagsAction& action);
    void handleExit(const VirtualScreenExitAction& action);

    // Main thread.
    void applyEntryOnMain(const VirtualScreenEnterAction& action);
    void applyExitOnMain(const VirtualScreenExitAction& action);
    void takeOverRemoteDrag(const VirtualScreenExitAction& action);
    void startRemoteDragReturnMonitor();
    void remoteDragReturnPass(uint64_t monitor);
    void setRemoteFileCursor(bool active, const std::string& reason);
    void showHiddenCursor();
    void onMain(std::function<void(VirtualScreenForwarding&)> body);

    std::shared_ptr<InputHotPathSink> hotPath_;
    std::shared_ptr<VirtualScreenPointer> pointer_;
    std::weak_ptr<RemoteDragGestures> dragGestures_;
    std::weak_ptr<VirtualScreenDragHandover> dragHandover_;
    std::function<void(const std::string&)> showMessage_;
    bool cursorHidden_ = false;
    std::atomic<bool> onRemoteScreen_{false};
    TimerHandle remoteDragReturnMonitorTask_;
    uint64_t remoteDragReturnMonitor_ = 0;
    bool remoteDragReturnMonitorRunning_ = false;
    bool remoteFileDragCursorActive_ = false;
};

}  // namespace kavro
