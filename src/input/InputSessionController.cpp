#include "input/InputSessionController.h"

#include "base/Executor.h"
#include "input/InputChannelStatus.h"
#include "input/hid/HIDAsyncDeviceWorker.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* tcpTag = "INPUT][TCP";
constexpr const char* hidTag = "HIDROUTE";

std::string text(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

template <typename Forwarder, typename Fn>
void postToController(const std::weak_ptr<Forwarder>& forwarder, Fn fn) {
    mainExecutor().post([forwarder, fn = std::move(fn)] {
        auto strong = forwarder.lock();
        if (!strong) return;
        if (auto target = strong->target.lock()) fn(*target);
    });
}

}  // namespace

std::shared_ptr<InputSessionController> InputSessionController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, Services services) {
    std::shared_ptr<InputSessionController> controller(
        new InputSessionController(std::move(runtimeStore), std::move(services)));
    controller->eventForwarder_->target = controller;
    controller->hidEventForwarder_->target = controller;
    return controller;
}

InputSessionController::InputSessionController(std::weak_ptr<RuntimeStore> runtimeStore, Services services)
    : runtimeStore_(std::move(runtimeStore)),
      client_(services.client ? std::move(services.client) : std::make_shared<InputClientService>()),
      hidWorker_(services.hidWorker ? std::move(services.hidWorker)
                                    : std::make_shared<HIDAsyncDeviceWorker>(nullptr)),
      hotPath_(std::make_shared<InputHotPathSink>(client_, hidWorker_)),
      eventForwarder_(std::make_shared<InputClientEventForwarder>()),
      hidEventForwarder_(std::make_shared<HIDAsyncEventForwarder>()) {}

void InputSessionController::start(const std::string& localIPAddress, const std::string& peerIPAddress,
                                   uint16_t port, SessionGeneration generation) {
    stop("replace controller session", false);
    activeGeneration_ = generation;
    activePeerIPAddress_ = peerIPAddress;
    resetHotPath(hotPath_->lock(), true);
    updateInputStatus(ChannelState::connecting, InputState::disconnected);

    std::weak_ptr<InputClientEventForwarder> forwarder = eventForwarder_;
    client_->start(InputClientConfiguration{localIPAddress, peerIPAddress, port, generation},
                   [forwarder](const InputClientEvent& event, SessionGeneration eventGeneration) {
                       postToController(forwarder,
                                        [event, eventGeneration](InputSessionController& controller) {
                                            controller.handleClientEvent(event, eventGeneration);
                                        });
                   });
    std::weak_ptr<HIDAsyncEventForwarder> hidForwarder = hidEventForwarder_;
    hidWorker_->start(hidEmulatorIdentity, generation,
                      [hidForwarder](const HIDAsyncEvent& event, SessionGeneration eventGeneration) {
                          postToController(hidForwarder,
                                           [event, eventGeneration](InputSessionController& controller) {
                                               controller.handleHIDEvent(event, eventGeneration);
                                           });
                      });
    logInfo(tcpTag, "client start generation=" + text(generation) + " local=" + localIPAddress +
                        " peer=" + peerIPAddress + ":" + std::to_string(port));
}

void InputSessionController::resetHotPath(InputHotPathSink::Locked locked, bool sessionActive) {
    auto& state = locked.state();
    state.sessionActive = sessionActive;
    state.captureInsideRemoteContent = false;
    state.remoteDesktopLocked = false;
    state.remoteDragReleaseRepairPending = false;
    state.remoteDragReleasePoint.reset();
    locked.resetTracking(true);
}

void InputSessionController::stop(const std::string& reason, bool resetStatus) {
    std::vector<InputPacket> releasePackets;
    {
        auto locked = hotPath_->lock();
        releasePackets = locked.releaseAllPackets(reason);
        resetHotPath(std::move(locked), false);
    }
    client_->stop(releasePackets);
    hidWorker_->enqueue(HIDCommand::releaseAll());
    hidWorker_->stop(true);
    activeGeneration_.reset();
    activePeerIPAddress_.reset();
    if (resetStatus) {
        updateInputStatus(ChannelState::disconnected, InputState::disconnected);
        setHIDState(HIDState::unavailable);
    }
    logInfo(tcpTag, "client stop reason=" + reason);
}

void InputSessionController::setRemoteDesktopLocked(bool locked) {
    {
        auto sink = hotPath_->lock();
        sink.applyRemoteDesktopLock(locked);
    }
    const bool connected = client_->isConnected();
    if (locked && hidWorker_->isActive()) {
        updateInputStatus(connected ? ChannelState::connected : ChannelState::connecting, InputState::hid);
    } else if (!locked && connected) {
        updateInputStatus(ChannelState::connected, InputState::tcp);
    }
}

bool InputSessionController::isRemoteInputActive() const {
    auto store = runtimeStore_.lock();
    if (!store) return false;
    const RuntimeSnapshot& snapshot = store->snapshot();
    if (snapshot.role != SessionRole::controller || snapshot.session != SessionState::connectedController) {
        return false;
    }
    if (snapshot.network.input != ChannelState::connected &&
        snapshot.network.input != ChannelState::connecting) {
        return false;
    }
    if (snapshot.input != InputState::tcp && snapshot.input != InputState::hid) return false;
    if (!activeGeneration_ || *activeGeneration_ != snapshot.generation) return false;
    return hotPath_->snapshot().sessionActive;
}

bool InputSessionController::accepts(SessionGeneration generation) const {
    auto store = runtimeStore_.lock();
    return activeGeneration_ && *activeGeneration_ == generation && store &&
           store->snapshot().generation == generation;
}

void InputSessionController::handleClientEvent(const InputClientEvent& event, SessionGeneration generation) {
    if (!accepts(generation)) return;
    switch (event.kind) {
        case InputClientEvent::Kind::connecting:
            updateInputStatus(ChannelState::connecting, InputState::disconnected);
            if (event.attempt == 1) logInfo(tcpTag, "connecting generation=" + text(generation));
            break;
        case InputClientEvent::Kind::disconnected: {
            {
                auto sink = hotPath_->lock();
                sink.handleTCPLost();
            }
            const bool hidActive = hidWorker_->isActive();
            updateInputStatus(ChannelState::connecting,
                              hidActive ? InputState::hid : InputState::disconnected);
            if (hidActive) {
                logMessage("WARN", hidTag,
                           "tcp unavailable -> hid generation=" + text(generation) + " reason=" + event.text);
            }
            logRateLimited("WARN", tcpTag,
                           "retrying generation=" + text(generation) + " reason=" + event.text,
                           retryWarningIntervalSeconds, "input-client-retry-" + text(generation));
            break;
        }
        case InputClientEvent::Kind::error:
            if (auto store = runtimeStore_.lock()) store->apply(RuntimeUpdate::message(event.text));
            updateInputStatus(ChannelState::error, InputState::error);
            break;
        case InputClientEvent::Kind::connected: {
            auto store = runtimeStore_.lock();
            const bool locked = store && store->snapshot().remoteDesktopLocked;
            {
                auto sink = hotPath_->lock();
                sink.handleTCPConnected(locked);
            }
            if (locked && hidWorker_->isActive()) {
                updateInputStatus(ChannelState::connected, InputState::hid);
                logInfo(hidTag, "tcp connected but remote locked; route=hid generation=" + text(generation));
            } else {
                updateInputStatus(ChannelState::connected, InputState::tcp);
                logInfo(tcpTag, "ready generation=" + text(generation) + "; route=tcp");
            }
            break;
        }
        case InputClientEvent::Kind::stopped:
            break;
    }
}

void InputSessionController::handleHIDEvent(const HIDAsyncEvent& event, SessionGeneration generation) {
    if (!accepts(generation)) return;
    auto store = runtimeStore_.lock();
    const bool locked = store && store->snapshot().remoteDesktopLocked;
    switch (event.kind) {
        case HIDAsyncEvent::Kind::ready: {
            {
                auto sink = hotPath_->lock();
                sink.handleHIDReady();
            }
            const bool active = hidWorker_->isActive();
            setHIDState(active ? HIDState::active : HIDState::ready);
            if (active && (locked || !client_->isConnected())) setInputState(InputState::hid);
            logInfo(hidTag, "hid ready generation=" + text(generation) + " " + event.text);
            break;
        }
        case HIDAsyncEvent::Kind::active:
            setHIDState(HIDState::active);
            if (locked || !client_->isConnected()) setInputState(InputState::hid);
            logInfo(hidTag,
                    "hid active generation=" + text(generation) + " reason=" + rawString(event.reason));
            break;
        case HIDAsyncEvent::Kind::error:
            setHIDState(HIDState::error);
            if (!client_->isConnected()) {
                setInputState(InputState::error);
            } else {
                leaveHIDRoute();
            }
            logMessage("ERROR", hidTag,
                       "hid error generation=" + text(generation) + " message=" + event.text);
            break;
        case HIDAsyncEvent::Kind::unavailable:
            setHIDState(HIDState::unavailable);
            leaveHIDRoute();
            logMessage("WARN", hidTag,
                       "hid unavailable generation=" + text(generation) + " message=" + event.text);
            break;
    }
}

void InputSessionController::leaveHIDRoute() {
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().input != InputState::hid) return;
    // The hot path sends over TCP whenever it is connected, the desktop lock notwithstanding.
    if (client_->isConnected()) {
        updateInputStatus(ChannelState::connected, InputState::tcp);
    } else {
        updateInputStatus(ChannelState::connecting, InputState::disconnected);
    }
}

void InputSessionController::updateInputStatus(ChannelState channelState, InputState inputState) {
    if (auto store = runtimeStore_.lock()) publishInputChannelStatus(*store, channelState, inputState);
}

void InputSessionController::setHIDState(HIDState state) {
    if (auto store = runtimeStore_.lock()) store->set(&RuntimeSnapshot::hid, state);
}

void InputSessionController::setInputState(InputState state) {
    if (auto store = runtimeStore_.lock()) store->set(&RuntimeSnapshot::input, state);
}

}  // namespace kavro
