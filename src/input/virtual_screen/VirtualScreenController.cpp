#include "input/virtual_screen/VirtualScreenController.h"

#include <cmath>

#include "base/SynchronousTask.h"
#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* tag = "VSCREEN";

// The entry bands and the return pressure in force, as the log lines name them:
// "edge=3 drag_edge=32 <exitKey>=48".
std::string edgeBandsText(const std::string& exitKey) {
    const VirtualScreenRuntimeConfiguration configuration;
    const auto whole = [](double pixels) { return std::to_string(std::lround(pixels)); };
    return "edge=" + whole(configuration.entryEdgePixels) +
           " drag_edge=" + whole(configuration.dragEntryEdgePixels) + " " + exitKey + "=" +
           whole(configuration.exitMarginPixels);
}

// On the tap's thread.
void reportTapNotice(const std::weak_ptr<VirtualScreenController>& weak,
                     const platform::GlobalEventTapNotice& notice) {
    using Kind = platform::GlobalEventTapNotice::Kind;
    switch (notice.kind) {
        case Kind::started:
            logInfo("VSCREEN][TAP", "started on dedicated thread");
            return;
        case Kind::stopped:
            logInfo("VSCREEN][TAP", "stopped");
            return;
        case Kind::holdLost:
            logMessage("WARN", "VSCREEN][TAP_DISABLED",
                       "input hold lost reason=" + notice.reason + " action=re-arm");
            return;
        case Kind::holdRestored:
            logMessage("WARN", "VSCREEN][TAP_DISABLED", "reenabled reason=" + notice.reason);
            return;
        case Kind::holdReleased:
            logMessage("WARN", "VSCREEN][TAP_DISABLED", "released reason=" + notice.reason);
            mainExecutor().post([weak, reason = notice.reason] {
                if (auto self = weak.lock()) self->forceExit("event tap released input: " + reason);
            });
            return;
    }
}

}  // namespace

VirtualScreenObservedState VirtualScreenObservedState::from(const RuntimeSnapshot& snapshot) {
    const auto& metrics = snapshot.videoMetrics;
    return {snapshot.virtualScreen,
            snapshot.role,
            snapshot.session,
            snapshot.network.input,
            snapshot.input,
            metrics.desktopWidth > 0 ? metrics.desktopWidth : metrics.streamWidth,
            metrics.desktopHeight > 0 ? metrics.desktopHeight : metrics.streamHeight};
}

std::shared_ptr<VirtualScreenController> VirtualScreenController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<InputSessionController> inputController,
    std::weak_ptr<RemoteDragGestures> dragGestures, std::weak_ptr<VirtualScreenDragHandover> dragHandover,
    std::shared_ptr<VirtualScreenFileDragBridge> bridge, VirtualScreenServices services) {
    std::shared_ptr<VirtualScreenController> controller(new VirtualScreenController(
        std::move(runtimeStore), std::move(inputController), std::move(dragGestures), std::move(dragHandover),
        std::move(bridge), std::move(services)));
    controller->forwarding_->installOn(*controller->router_);
    controller->subscribeToRuntime();
    return controller;
}

VirtualScreenController::VirtualScreenController(std::weak_ptr<RuntimeStore> runtimeStore,
                                                 std::shared_ptr<InputSessionController> inputController,
                                                 std::weak_ptr<RemoteDragGestures> dragGestures,
                                                 std::weak_ptr<VirtualScreenDragHandover> dragHandover,
                                                 std::shared_ptr<VirtualScreenFileDragBridge> bridge,
                                                 VirtualScreenServices services)
    : runtimeStore_(std::move(runtimeStore)),
      inputController_(std::move(inputController)),
      services_(std::move(services)),
      pointer_(std::make_shared<VirtualScreenPointer>(services_.globalPointer)),
      router_(VirtualScreenEventRouter::create(std::move(bridge), pointer_, services_.routerQueue)),
      forwarding_(VirtualScreenForwarding::create({inputController_->hotPath(), pointer_,
                                                   std::move(dragGestures), std::move(dragHandover),
                                                   [store = runtimeStore_](const std::string& text) {
                                                       if (auto locked = store.lock())
                                                           locked->apply(RuntimeUpdate::message(text));
                                                   }})) {}

VirtualScreenController::~VirtualScreenController() {
    cancelPermissionRetry();
    stopEventTap();
}

void VirtualScreenController::onMain(std::function<void(VirtualScreenController&)> body) {
    std::weak_ptr<VirtualScreenController> weak = weak_from_this();
    mainExecutor().post([weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void VirtualScreenController::subscribeToRuntime() {
    auto store = runtimeStore_.lock();
    if (!store) return;
    std::weak_ptr<VirtualScreenController> weak = weak_from_this();
    const auto deliver = [weak](const RuntimeSnapshot& snapshot) {
        auto self = weak.lock();
        if (!self) return;
        const auto observed = VirtualScreenObservedState::from(snapshot);
        if (self->lastObservedState_ == observed) return;
        self->lastObservedState_ = observed;
        self->onMain([observed](VirtualScreenController& controller) {
            // A newer state is on its way: only the latest is acted on.
            if (controller.lastObservedState_ == observed) controller.handleRuntimeChange(observed);
        });
    };
    runtimeSubscription_ = store->snapshotChanged().subscribe(deliver);
    deliver(store->snapshot());
}

std::optional<VirtualScreenObservedState> VirtualScreenController::currentObservedState() const {
    auto store = runtimeStore_.lock();
    if (!store) return std::nullopt;
    return VirtualScreenObservedState::from(store->snapshot());
}

bool VirtualScreenController::isActivationAllowed(
    const std::optional<VirtualScreenObservedState>& observed) const {
    if (!observed || direction_ == VirtualScreenState::disabled) return false;
    return observed->role == SessionRole::controller &&
           observed->session == SessionState::connectedController &&
           (observed->inputChannel == ChannelState::connecting ||
            observed->inputChannel == ChannelState::connected) &&
           (observed->inputState == InputState::tcp || observed->inputState == InputState::hid);
}

std::vector<VirtualScreenLocalScreen> VirtualScreenController::currentLocalScreens() const {
    std::vector<VirtualScreenLocalScreen> screens;
    const auto& displays = services_.displays;
    if (!displays) return screens;
    const auto ids = displays->onlineDisplayList();
    if (!ids) return screens;
    const uint32_t main = displays->mainDisplayID();
    const auto add = [&](uint32_t id) {
        const platform::DisplayBounds b = displays->bounds(id);
        if (b.width <= 0 || b.height <= 0) return;
        const Rect frame{b.x, b.y, b.width, b.height};
        screens.push_back({frame, frame, 1.0, "display " + std::to_string(id)});
    };
    // The primary display leads, as the desktop lists its screens.
    for (uint32_t id : *ids) {
        if (id == main) add(id);
    }
    for (uint32_t id : *ids) {
        if (id != main) add(id);
    }
    return screens;
}

VirtualScreenRuntimeConfiguration VirtualScreenController::makeConfiguration(
    const std::optional<VirtualScreenObservedState>& observed) const {
    VirtualScreenRuntimeConfiguration configuration;
    if (!observed) return configuration;
    configuration.direction = direction_;
    configuration.canEnterRemote = isActivationAllowed(observed);
    if (observed->remoteWidth >= 2 && observed->remoteHeight >= 2) {
        configuration.remoteDesktopSize =
            Size{static_cast<double>(observed->remoteWidth), static_cast<double>(observed->remoteHeight)};
    }
    configuration.screens = currentLocalScreens();
    return configuration;
}

void VirtualScreenController::pushConfiguration(std::optional<VirtualScreenObservedState> observed) {
    if (!observed) observed = currentObservedState();
    router_->updateConfiguration(makeConfiguration(observed));
}

void VirtualScreenController::showMessage(const std::string& text) {
    if (auto store = runtimeStore_.lock()) store->apply(RuntimeUpdate::message(text));
}

void VirtualScreenController::setPermission(PermissionState state) {
    if (auto store = runtimeStore_.lock()) store->set(&RuntimeSnapshot::permission, state);
}

void VirtualScreenController::start() {
    auto store = runtimeStore_.lock();
    std::optional<VirtualScreenState> stored;
    if (const auto text = services_.userDefaults.string(directionDefaultsKey)) {
        stored = fromRawValue<VirtualScreenState>(*text);
    }
    direction_ = stored ? *stored : (store ? store->snapshot().virtualScreen : VirtualScreenState::disabled);
    if (store && store->snapshot().virtualScreen != direction_) {
        store->apply(RuntimeUpdate::virtualScreen(direction_));
    }
    const auto observed = currentObservedState();
    pushConfiguration(observed);
    reconcileActivation(observed, "controller start");
    logInfo(tag, "configuration loaded direction=" + rawString(direction_) +
                     " active=" + flagText(isActivationAllowed(observed)));
}

void VirtualScreenController::handleRuntimeChange(const VirtualScreenObservedState& observed) {
    if (observed.virtualScreen != direction_) direction_ = observed.virtualScreen;
    router_->updateConfiguration(makeConfiguration(observed));
    reconcileActivation(observed, "runtime changed");
    if (direction_ != VirtualScreenState::disabled && observed.session == SessionState::connectedController) {
        logInfo(tag, "activation reconcile direction=" + rawString(direction_) +
                         " active=" + flagText(isActivationAllowed(observed)) +
                         " session=" + rawString(observed.session) + " role=" + rawString(observed.role) +
                         " input=" + rawString(observed.inputChannel) + "/" + rawString(observed.inputState));
    }
    if (direction_ == VirtualScreenState::disabled) forwarding_->restoreLocalCursor();
}

void VirtualScreenController::reconcileActivation(const std::optional<VirtualScreenObservedState>& observed,
                                                  const std::string& reason) {
    if (observed && isActivationAllowed(observed)) {
        activateEventTap();
        return;
    }
    cancelPermissionRetry();
    if (!eventTap_) return;
    forwarding_->resetRemoteFileCursor("virtual screen inactive: " + reason);
    router_->requestExit("virtual screen inactive: " + reason);
    forwarding_->restoreLocalCursor();
    stopEventTap();
    logInfo(tag, "global event tap stopped reason=" + reason + " direction=" + rawString(direction_) +
                     " session=" + (observed ? rawString(observed->session) : "-") +
                     " role=" + (observed ? rawString(observed->role) : "-"));
}

void VirtualScreenController::activateEventTap() {
    if (!isActivationAllowed(currentObservedState())) return;
    const auto& permissions = services_.permissions;
    // Both of the platform's permissions come down to the same probe here: the
    // X server lets this client observe and post input.
    const bool trusted = permissions && permissions->canControlInput();
    if (!trusted) {
        setPermission(PermissionState::required);
        showMessage("虚拟屏需要 X 服务器的 XTEST 和 XInputExtension 扩展");
        startPermissionRetry();
        logMessage("WARN", tag, "event tap permission required");
        return;
    }
    if (eventTap_) return;
    std::shared_ptr<platform::GlobalVirtualScreenEventTap> tap;
    if (services_.makeEventTap) {
        std::shared_ptr<VirtualScreenEventRouter> router = router_;
        std::weak_ptr<VirtualScreenController> weak = weak_from_this();
        tap = services_.makeEventTap(
            [router](const platform::GlobalInputEvent& event) { return router->handleSynchronously(event); },
            [weak](const platform::GlobalEventTapNotice& notice) { reportTapNotice(weak, notice); });
    }
    if (tap && tap->start()) {
        eventTap_ = std::move(tap);
        pointer_->setEventTap(eventTap_);
        setPermission(PermissionState::granted);
        logInfo(tag, "global event tap started " + edgeBandsText("exit_pressure"));
        return;
    }
    setPermission(PermissionState::required);
    showMessage("虚拟屏事件监听启动失败，请检查权限");
    logMessage("ERROR", tag, "CGEventTap create failed");
    startPermissionRetry();
}

void VirtualScreenController::startPermissionRetry() {
    if (permissionRetryRunning_) return;
    permissionRetryRunning_ = true;
    permissionRetryAttempt(++permissionRetryLoop_, 1);
}

void VirtualScreenController::permissionRetryAttempt(uint64_t loop, int attempt) {
    std::weak_ptr<VirtualScreenController> weak = weak_from_this();
    permissionRetryTask_ = mainExecutor().postAfter(permissionRetryIntervalSeconds, [weak, loop, attempt] {
        auto self = weak.lock();
        if (!self || !self->permissionRetryRunning_ || self->permissionRetryLoop_ != loop) return;
        const auto observed = self->currentObservedState();
        if (!observed || !self->isActivationAllowed(observed)) {
            self->permissionRetryRunning_ = false;
            return;
        }
        const auto& permissions = self->services_.permissions;
        if (permissions && permissions->canControlInput()) {
            self->permissionRetryRunning_ = false;
            self->permissionRetryTask_ = {};
            self->activateEventTap();
            return;
        }
        if (attempt >= permissionRetryAttempts) {
            self->permissionRetryRunning_ = false;
            return;
        }
        self->permissionRetryAttempt(loop, attempt + 1);
    });
}

void VirtualScreenController::cancelPermissionRetry() {
    permissionRetryTask_.cancel();
    permissionRetryTask_ = {};
    permissionRetryRunning_ = false;
}

void VirtualScreenController::stopEventTap() {
    pointer_->setEventTap(nullptr);
    if (auto tap = std::move(eventTap_)) tap->stop();
    eventTap_.reset();
}

void VirtualScreenController::setDirection(VirtualScreenState direction) {
    if (direction != direction_) {
        router_->requestExit("virtual screen direction changed");
        forwarding_->restoreLocalCursor();
        direction_ = direction;
        if (auto store = runtimeStore_.lock()) store->apply(RuntimeUpdate::virtualScreen(direction));
    }
    if (!services_.userDefaults.setString(directionDefaultsKey, rawString(direction))) {
        logMessage("WARN", tag, std::string("direction not stored key=") + directionDefaultsKey);
    }
    const auto observed = currentObservedState();
    pushConfiguration(observed);
    reconcileActivation(observed, "direction changed");
    const bool active = isActivationAllowed(observed);
    if (direction == VirtualScreenState::disabled) {
        showMessage("虚拟屏已关闭");
    } else if (active) {
        showMessage("虚拟屏方向：" + sideCharacter(direction));
    } else {
        showMessage("虚拟屏方向已设置：" + sideCharacter(direction) + "（连接成功后生效）");
    }
    logInfo(tag, "configuration direction=" + rawString(direction) + " active=" + flagText(active) + " " +
                     edgeBandsText("exit"));
}

void VirtualScreenController::forceExit(const std::string& reason) {
    forwarding_->resetRemoteFileCursor("force-exit:" + reason);
    router_->requestExit(reason);
    forwarding_->restoreLocalCursor();
    logInfo(tag, "force exit reason=" + reason);
}

void VirtualScreenController::stop() {
    cancelPermissionRetry();
    forwarding_->resetRemoteFileCursor("virtual screen controller stop");
    // The exit, then the router's stop, on its queue behind what it has queued already.
    std::shared_ptr<VirtualScreenEventRouter> router = router_;
    runSynchronously(router->queue(), [router] {
        router->exit("virtual screen controller stop");
        router->stop();
    });
    forwarding_->restoreLocalCursor();
    stopEventTap();
}

}  // namespace kavro
