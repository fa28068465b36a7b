// The main-thread owner of the virtual screen: the peer's desktop as one more
// screen beyond a chosen side of the local displays. It keeps the side in the
// user defaults and the runtime snapshot, arms the global event tap while a
// connected controller session has a live input route (and disarms it
// otherwise), keeps the router supplied with a fresh configuration, and turns
// the router's decisions into the controller input path's calls, cursor
// changes, status messages and file-drag hand-overs (its forwarding). One per
// desktop process, created and started by the composition root, stopped before the session
// controller. Main thread only; the router callbacks run on the router's queue
// and reach this object only through main-thread tasks that hold it weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "base/Observable.h"
#include "input/InputSessionController.h"
#include "input/RemoteDragGestures.h"
#include "input/virtual_screen/VirtualScreenDirection.h"
#include "input/virtual_screen/VirtualScreenDragHandover.h"
#include "input/virtual_screen/VirtualScreenEventRouter.h"
#include "input/virtual_screen/VirtualScreenForwarding.h"
#include "input/virtual_screen/VirtualScreenInputHold.h"
#include "platform/Displays.h"
#include "platform/GlobalPointer.h"
#include "platform/GlobalVirtualScreenEventTap.h"
#include "platform/PermissionProbes.h"
#include "platform/UserDefaults.h"
#include "runtime/RuntimeStore.h"

namespace kavro {

// What the controller extracts from each runtime snapshot.
struct VirtualScreenObservedState {
    VirtualScreenState virtualScreen = VirtualScreenState::disabled;
    SessionRole role = SessionRole::none;
    SessionState session = SessionState::idle;
    ChannelState inputChannel = ChannelState::disconnected;
    InputState inputState = InputState::disconnected;
    int64_t remoteWidth = 0;
    int64_t remoteHeight = 0;

    static VirtualScreenObservedState from(const RuntimeSnapshot& snapshot);
    bool operator==(const VirtualScreenObservedState&) const = default;
};

// The operating system's parts: the event tap, the desktop-wide pointer, the
// displays, the input permissions and the user defaults file.
struct VirtualScreenServices {
    platform::GlobalVirtualScreenEventTapFactory makeEventTap;
    std::shared_ptr<platform::GlobalPointer> globalPointer;
    std::shared_ptr<const platform::DisplayServices> displays;
    std::shared_ptr<const platform::PermissionProbes> permissions;
    platform::UserDefaults userDefaults;
    // The router's queue; none: its own serial queue.
    std::shared_ptr<Executor> routerQueue;
};

class VirtualScreenController : public VirtualScreenDirectionSetter,
                                public VirtualScreenInputHold,
                                public std::enable_shared_from_this<VirtualScreenController> {
  public:
    static constexpr const char* directionDefaultsKey = "kavro.virtualScreen.direction";
    static constexpr int permissionRetryAttempts = 30;
    static constexpr double permissionRetryIntervalSeconds = 1.0;

    // Drag and drop may be absent (no file hand-over: a release on the peer offers nothing).
    static std::shared_ptr<VirtualScreenController> create(
        std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<InputSessionController> inputController,
        std::weak_ptr<RemoteDragGestures> dragGestures, std::weak_ptr<VirtualScreenDragHandover> dragHandover,
        std::shared_ptr<VirtualScreenFileDragBridge> bridge, VirtualScreenServices services);
    ~VirtualScreenController() override;
    VirtualScreenController(const VirtualScreenController&) = delete;
    VirtualScreenController& operator=(const VirtualScreenController&) = delete;

    void start();
    void stop();
    // The tray menu's choice.
    void setDirection(VirtualScreenState direction) override;
    // Leaves the peer's screen at once (suspend, display sleep, a display change); the mode stays armed.
    void forceExit(const std::string& reason);
    // The HTTP offer that followed a drop on the peer's screen has ended or could not start.
    void fileOfferFinished(bool success) { forwarding_->fileOfferFinished(success); }

    VirtualScreenState direction() const { return direction_; }
    bool isArmed() const { return eventTap_ != nullptr; }
    bool isCursorHidden() const { return forwarding_->isCursorHidden(); }
    // Set on the router's queue as an entry is accepted, before the hold is taken; cleared at the exit.
    bool isOnRemoteScreen() const override { return forwarding_->isOnRemoteScreen(); }
    bool isRemoteFileDragCursorActive() const { return forwarding_->isRemoteFileDragCursorActive(); }
    const std::shared_ptr<VirtualScreenEventRouter>& router() const { return router_; }

  private:
    VirtualScreenController(std::weak_ptr<RuntimeStore> runtimeStore,
                            std::shared_ptr<InputSessionController> inputController,
                            std::weak_ptr<RemoteDragGestures> dragGestures,
                            std::weak_ptr<VirtualScreenDragHandover> dragHandover,
                            std::shared_ptr<VirtualScreenFileDragBridge> bridge,
                            VirtualScreenServices services);
    void subscribeToRuntime();

    std::optional<VirtualScreenObservedState> currentObservedState() const;
    bool isActivationAllowed(const std::optional<VirtualScreenObservedState>& observed) const;
    std::vector<VirtualScreenLocalScreen> currentLocalScreens() const;
    VirtualScreenRuntimeConfiguration makeConfiguration(
        const std::optional<VirtualScreenObservedState>& observed) const;
    void pushConfiguration(std::optional<VirtualScreenObservedState> observed);
    void handleRuntimeChange(const VirtualScreenObservedState& observed);
    void reconcileActivation(const std::optional<VirtualScreenObservedState>& observed,
                             const std::string& reason);
    void activateEventTap();
    void startPermissionRetry();
    void permissionRetryAttempt(uint64_t loop, int attempt);
    void cancelPermissionRetry();
    void stopEventTap();
    void showMessage(const std::string& text);
    void setPermission(PermissionState state);

    // Runs on the main thread with this controller, if it still exists.
    void onMain(std::function<void(VirtualScreenController&)> body);

    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<InputSessionController> inputController_;
    VirtualScreenServices services_;
    std::shared_ptr<VirtualScreenPointer> pointer_;
    std::shared_ptr<VirtualScreenEventRouter> router_;
    std::shared_ptr<VirtualScreenForwarding> forwarding_;
    std::shared_ptr<platform::GlobalVirtualScreenEventTap> eventTap_;
    Subscription runtimeSubscription_;
    std::optional<VirtualScreenObservedState> lastObservedState_;
    TimerHandle permissionRetryTask_;
    uint64_t permissionRetryLoop_ = 0;
    bool permissionRetryRunning_ = false;
    VirtualScreenState direction_ = VirtualScreenState::disabled;
};

}  // namespace kavro
