#include "input/ControlledInputSessionController.h"

#include "base/Socket.h"
#include "base/Text.h"
#include "input/InputChannelStatus.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* logTag = "INPUT][SERVER";

std::string text(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

}  // namespace

std::shared_ptr<ControlledInputSessionController> ControlledInputSessionController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, bool loginWindowMode, Services services) {
    std::shared_ptr<ControlledInputSessionController> controller(
        new ControlledInputSessionController(std::move(runtimeStore), loginWindowMode, std::move(services)));
    controller->forwarder_->target = controller;
    if (controller->permissionProbes_) {
        std::weak_ptr<ControlledInputSessionController> weak = controller;
        controller->grantSubscription_ = controller->permissionProbes_->observeGrants([weak] {
            mainExecutor().post([weak] {
                auto self = weak.lock();
                if (self && self->injectionMode_ == InputInjectionMode::normal && self->activeGeneration_)
                    self->refreshInputReadiness(*self->activeGeneration_);
            });
        });
    }
    return controller;
}

ControlledInputSessionController::ControlledInputSessionController(std::weak_ptr<RuntimeStore> runtimeStore,
                                                                   bool loginWindowMode, Services services)
    : runtimeStore_(std::move(runtimeStore)),
      server_(services.server ? std::move(services.server) : std::make_shared<InputServerService>()),
      injectionMode_(loginWindowMode ? InputInjectionMode::loginWindow : InputInjectionMode::normal),
      permissionProbes_(std::move(services.permissionProbes)),
      forwarder_(std::make_shared<ControlledInputEventForwarder>()) {
    injector_ = services.injector
                    ? std::move(services.injector)
                    : InputInjector::create(injectionMode_, std::move(services.poster), nullptr,
                                            {std::move(services.loginWindowBridge),
                                             std::move(services.loginWindowPoster), nullptr, nullptr});
}

void ControlledInputSessionController::attachFileTransferController(
    std::weak_ptr<InjectedPasteTarget> controller) {
    fileTransferController_ = controller;
    injector_->setPasteHotkeyHandler([controller] {
        mainExecutor().post([controller] {
            if (auto target = controller.lock()) target->handleInjectedPaste();
        });
    });
}

void ControlledInputSessionController::attachDragDropController(
    std::weak_ptr<EscapeAcknowledgementTarget> controller) {
    dragDropController_ = controller;
    injector_->setRemoteDragAcknowledgementHandler([controller] {
        mainExecutor().post([controller] {
            if (auto target = controller.lock()) target->handleControllerEscapeAcknowledgement();
        });
    });
}

void ControlledInputSessionController::start(const std::string& localIPAddress,
                                             const std::string& peerIPAddress, uint16_t port,
                                             SessionGeneration generation) {
    stop("replace controlled input session", false);
    if (!hasLinkPrefix(localIPAddress) || !hasLinkPrefix(peerIPAddress)) return;
    activeGeneration_ = generation;
    activePeerIPAddress_ = peerIPAddress;
    clientAccepted_ = helloReceived_ = false;
    serverStarted_ = true;
    injector_->start(generation);

    if (injectionMode_ == InputInjectionMode::normal) {
        checkAccessibility(generation);
        std::weak_ptr<ControlledInputSessionController> weak = weak_from_this();
        permissionTimer_ = mainExecutor().postRepeating(readinessIntervalSeconds, [weak] {
            auto self = weak.lock();
            if (self && self->activeGeneration_) self->refreshInputReadiness(*self->activeGeneration_);
        });
    } else {
        setPermission(PermissionState::granted);
        logInfo(logTag,
                "LoginWindow input authorization uses root session injection; user Accessibility TCC check "
                "bypassed");
    }
    publishInputState(ChannelState::connecting, InputState::disconnected);

    std::weak_ptr<ControlledInputEventForwarder> forwarder = forwarder_;
    std::weak_ptr<InputInjector> injector = injector_;
    server_->start(
        InputServerConfiguration{localIPAddress, peerIPAddress, port, generation},
        [forwarder](const InputServerEvent& event, SessionGeneration eventGeneration) {
            mainExecutor().post([forwarder, event, eventGeneration] {
                auto strong = forwarder.lock();
                if (!strong) return;
                if (auto target = strong->target.lock()) target->handleServerEvent(event, eventGeneration);
            });
        },
        [injector](const InputPacket& packet, SessionGeneration recordGeneration) {
            if (auto target = injector.lock()) target->enqueue(packet, recordGeneration);
        },
        [injector](size_t records) {
            auto target = injector.lock();
            return !target || target->hasRoomFor(records);
        });
    logInfo(logTag, "start generation=" + text(generation) + " local=" + localIPAddress + ":" +
                        std::to_string(port) + " peer=" + peerIPAddress + " cursor_in_video=0");
}

void ControlledInputSessionController::stop(const std::string& reason, bool publishState) {
    permissionTimer_.cancel();
    permissionTimer_ = {};
    server_->stop();
    injector_->stop(reason);
    activeGeneration_.reset();
    activePeerIPAddress_.reset();
    clientAccepted_ = helloReceived_ = serverStarted_ = false;
    if (publishState) publishInputState(ChannelState::disconnected, InputState::disconnected);
    logInfo(logTag, "stop reason=" + reason);
}

void ControlledInputSessionController::handleServerEvent(const InputServerEvent& event,
                                                         SessionGeneration generation) {
    if (!activeGeneration_ || *activeGeneration_ != generation || !currentStore(generation)) return;
    const std::string peer = activePeerIPAddress_.value_or("-");
    using Kind = InputServerEvent::Kind;
    switch (event.kind) {
        case Kind::listening:
            serverStarted_ = true;
            publishInputState(ChannelState::connecting, InputState::disconnected);
            logInfo(logTag, "listening generation=" + text(generation) + " local=" + event.text + ":" +
                                std::to_string(event.port));
            break;
        case Kind::retrying:
            publishInputState(ChannelState::connecting, InputState::disconnected);
            logRateLimited("WARN", logTag,
                           "retrying generation=" + text(generation) + " reason=" + event.text,
                           retryWarningIntervalSeconds, "input-server-retry-" + text(generation));
            break;
        case Kind::accepted:
            clientAccepted_ = true;
            helloReceived_ = false;
            injector_->releaseAll("replace Windows input connection", generation);
            publishInputState(ChannelState::connecting, InputState::disconnected);
            logInfo(logTag, "accepted generation=" + text(generation) + " peer=" + event.text);
            break;
        case Kind::peerClosed:
            clientAccepted_ = helloReceived_ = false;
            injector_->releaseAll("Windows input peer closed", generation);
            publishInputState(ChannelState::connecting, InputState::disconnected);
            logMessage("WARN", logTag,
                       "peer closed generation=" + text(generation) + " reason=" + event.text);
            break;
        case Kind::rejectedPeer:
            logMessage("WARN", logTag, "rejected unexpected peer=" + event.text + " expected=" + peer);
            break;
        case Kind::error:
            publishInputState(ChannelState::error, InputState::error);
            setMessage(event.text);
            logMessage("ERROR", logTag, "generation=" + text(generation) + " " + event.text);
            break;
        case Kind::hello:
            helloReceived_ = true;
            if (injectionMode_ == InputInjectionMode::normal) {
                refreshInputReadiness(generation);
            } else {
                setPermission(PermissionState::granted);
                publishInputState(ChannelState::connected, InputState::tcp);
            }
            logInfo(logTag, "HELLO generation=" + text(generation) + " peer=" + peer);
            break;
        case Kind::stopped:
            serverStarted_ = false;
            break;
    }
}

bool ControlledInputSessionController::grantedInDialog() const {
    return permissionProbes_ && permissionProbes_->inputControlPrompt() != platform::GrantPrompt::none;
}

bool ControlledInputSessionController::isTrusted() const {
    return permissionProbes_ && permissionProbes_->canControlInput();
}

std::shared_ptr<RuntimeStore> ControlledInputSessionController::currentStore(
    SessionGeneration generation) const {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation ||
        store->snapshot().role != SessionRole::controlled) {
        return nullptr;
    }
    return store;
}

void ControlledInputSessionController::checkAccessibility(SessionGeneration generation) {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation) return;
    if (isTrusted()) {
        setPermission(PermissionState::granted);
        return;
    }
    setPermission(PermissionState::required);
    if (!permissionRequestedThisLaunch_) {
        permissionRequestedThisLaunch_ = true;
        // The X server grants posting or not, and a desktop's dialog is opened by the person
        // (the permission card), never by a connect that would wait on it.
        logInfo("PERMISSION", "requesting Accessibility permission once for this launch");
    }
    setMessage(grantedInDialog() ? dialogPermissionRequiredMessage(peerLabel())
                                 : permissionRequiredMessage(peerLabel()));
}

void ControlledInputSessionController::refreshInputReadiness(SessionGeneration generation) {
    if (!activeGeneration_ || *activeGeneration_ != generation) return;
    auto store = currentStore(generation);
    if (!store) return;
    const bool trusted = isTrusted();
    setPermission(trusted ? PermissionState::granted : PermissionState::required);
    if (!clientAccepted_ || !helloReceived_) {
        publishInputState(ChannelState::connecting, InputState::disconnected);
    } else if (trusted) {
        publishInputState(ChannelState::connected, InputState::tcp);
        if (contains(store->snapshot().message, permissionMessageMarker))
            setMessage(readyMessage(peerLabel()));
    } else {
        publishInputState(ChannelState::connected, InputState::error);
        setMessage(grantedInDialog() ? dialogPermissionMissingMessage : permissionMissingMessage);
    }
}

void ControlledInputSessionController::publishInputState(ChannelState channel, InputState input) {
    if (auto store = runtimeStore_.lock()) publishInputChannelStatus(*store, channel, input);
}

void ControlledInputSessionController::setPermission(PermissionState state) {
    if (auto store = runtimeStore_.lock()) store->set(&RuntimeSnapshot::permission, state);
}

std::string ControlledInputSessionController::peerLabel() const {
    const auto store = runtimeStore_.lock();
    return store ? store->snapshot().peer.label() : PeerSnapshot{}.label();
}

void ControlledInputSessionController::setMessage(const std::string& message) {
    if (auto store = runtimeStore_.lock()) store->apply(RuntimeUpdate::message(message));
}

}  // namespace kavro
