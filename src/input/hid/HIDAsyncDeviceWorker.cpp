#include "input/hid/HIDAsyncDeviceWorker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/Clock.h"
#include "input/hid/HIDFrames.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* logTag = "HIDASYNC";

using platform::HIDTransportError;

std::optional<uint8_t> modifierBitOf(uint16_t virtualKey) {
    switch (virtualKey) {
        case 16:
        case 160:
        case 161:
            return hidModifierShift;
        case 17:
        case 162:
        case 163:
            return hidModifierControl;
        case 18:
        case 164:
        case 165:
            return hidModifierAlt;
        case 91:
        case 92:
            return hidModifierWin;
        default:
            return std::nullopt;
    }
}

uint8_t buttonBitOf(RemoteMouseButton button) {
    switch (button) {
        case RemoteMouseButton::left:
            return hidButtonLeft;
        case RemoteMouseButton::right:
            return hidButtonRight;
        case RemoteMouseButton::middle:
            return hidButtonMiddle;
    }
    return 0;
}

std::chrono::duration<double> seconds(double value) {
    return std::chrono::duration<double>(value);
}

}  // namespace

std::vector<Bytes> HIDReportState::framesFor(const HIDCommand& command) {
    switch (command.kind) {
        case HIDCommand::Kind::mouseMove:
            return {makeHIDAbsoluteMouseFrame(mouseButtons, command.x, command.y, 0)};
        case HIDCommand::Kind::mouseButton: {
            const uint8_t bit = buttonBitOf(command.button);
            mouseButtons = command.down ? (mouseButtons | bit) : (mouseButtons & ~bit);
            return {makeHIDAbsoluteMouseFrame(mouseButtons, command.x, command.y, 0)};
        }
        case HIDCommand::Kind::mouseWheel:
            return {
                makeHIDAbsoluteMouseFrame(mouseButtons, command.x, command.y, hidWheelByte(command.delta))};
        case HIDCommand::Kind::key: {
            const uint16_t key = command.virtualKey;
            if (const auto bit = modifierBitOf(key)) {
                keyboardModifiers = command.down ? (keyboardModifiers | *bit) : (keyboardModifiers & ~*bit);
            } else if (hidUsageForVirtualKey(key) != 0) {
                std::erase(heldKeys, key);
                if (command.down) heldKeys.push_back(key);
            }
            break;
        }
        case HIDCommand::Kind::syncModifiers: {
            const InputKeyboardStateFlags flags = command.flags;
            keyboardModifiers = 0;
            if (flags.contains(InputKeyboardStateFlags::control)) keyboardModifiers |= hidModifierControl;
            if (flags.contains(InputKeyboardStateFlags::shift)) keyboardModifiers |= hidModifierShift;
            if (flags.contains(InputKeyboardStateFlags::alt)) keyboardModifiers |= hidModifierAlt;
            if (flags.contains(InputKeyboardStateFlags::windows)) keyboardModifiers |= hidModifierWin;
            break;
        }
        case HIDCommand::Kind::releaseAll: {
            mouseButtons = 0;
            keyboardModifiers = 0;
            heldKeys.clear();
            const auto frames = hidReleaseFrames();
            return {frames.begin(), frames.end()};
        }
    }
    // Every keyboard frame carries the latest key still held (one slot).
    const uint8_t usage = heldKeys.empty() ? 0 : hidUsageForVirtualKey(heldKeys.back());
    return {makeHIDKeyboardFrame(keyboardModifiers, usage)};
}

void releaseAllAndClose(platform::HIDDeviceTransport& transport) {
    // Best effort: a device that is gone releases nothing anyway.
    for (const auto& frame : hidReleaseFrames()) (void)transport.sendReport(frame);
    transport.close();
}

struct HIDAsyncDeviceWorker::Run {
    std::shared_ptr<State> state;
    std::shared_ptr<platform::HIDDeviceTransport> transport;
    HIDAsyncConfiguration configuration;
    uint64_t token = 0;
    EventHandler handler;
    double reopenIntervalSeconds = 1.0;

    bool isCurrentLocked() const { return state->token == token && state->activeConfiguration.has_value(); }
    bool isCurrent() const {
        std::lock_guard guard(state->lock);
        return isCurrentLocked();
    }
    void emit(const HIDAsyncEvent& event) const {
        if (handler) handler(event, configuration.generation);
    }
    std::string generationText() const { return std::to_string(configuration.generation.rawValue); }
    void waitWhileCurrent(double duration) const {
        std::unique_lock guard(state->lock);
        state->condition.wait_for(guard, seconds(duration), [this] { return !isCurrentLocked(); });
    }
    // The device of this run is gone: nothing is accepted until it is open again.
    void dropDevice() const {
        std::lock_guard guard(state->lock);
        if (!isCurrentLocked()) return;
        state->ready = false;
        state->active = false;
        state->commands.clear();
    }
    // Serves the open device; true when it was lost, false when the run ended.
    bool serve() const;
};

HIDAsyncDeviceWorker::HIDAsyncDeviceWorker(std::shared_ptr<platform::HIDDeviceTransport> transport,
                                           double reopenIntervalSeconds)
    : transport_(std::move(transport)), reopenIntervalSeconds_(reopenIntervalSeconds) {}

HIDAsyncDeviceWorker::~HIDAsyncDeviceWorker() {
    {
        std::lock_guard guard(state_->lock);
        ++state_->token;
        state_->activeConfiguration.reset();
        state_->eventHandler = nullptr;
    }
    state_->condition.notify_all();
    queue_.stop();
    if (transport_) transport_->close();
}

void HIDAsyncDeviceWorker::start(HIDDeviceIdentity identity, SessionGeneration generation,
                                 EventHandler handler) {
    stop(false);
    auto run = std::make_shared<Run>();
    run->state = state_;
    run->transport = transport_;
    run->configuration = {identity, generation};
    run->handler = handler;
    run->reopenIntervalSeconds = reopenIntervalSeconds_;
    {
        std::lock_guard guard(state_->lock);
        run->token = ++state_->token;
        state_->activeConfiguration = run->configuration;
        state_->eventHandler = std::move(handler);
        state_->commands.clear();
        state_->ready = false;
        state_->active = false;
    }
    state_->condition.notify_all();
    queue_.post([run] { workerLoop(*run); });
}

void HIDAsyncDeviceWorker::stop(bool releaseFirst) {
    EventHandler handler;
    std::optional<HIDAsyncConfiguration> configuration;
    {
        std::lock_guard guard(state_->lock);
        handler = std::move(state_->eventHandler);
        state_->eventHandler = nullptr;
        configuration = state_->activeConfiguration;
        ++state_->token;
        state_->activeConfiguration.reset();
        state_->ready = false;
        state_->active = false;
        state_->commands.clear();
    }
    state_->condition.notify_all();
    if (transport_) {
        queue_.post([transport = transport_, releaseFirst] {
            if (releaseFirst) {
                releaseAllAndClose(*transport);
            } else {
                transport->close();
            }
        });
    }
    if (configuration && handler) handler(HIDAsyncEvent::unavailable("stopped"), configuration->generation);
}

bool HIDAsyncDeviceWorker::enqueue(const HIDCommand& command) {
    {
        std::lock_guard guard(state_->lock);
        if (!state_->activeConfiguration || !state_->ready) {
            state_->condition.notify_one();
            return false;
        }
        auto& commands = state_->commands;
        if (command.kind == HIDCommand::Kind::mouseMove) {
            auto newest = std::find_if(commands.rbegin(), commands.rend(), [](const HIDCommand& queued) {
                return queued.kind == HIDCommand::Kind::mouseMove;
            });
            if (newest != commands.rend()) {
                *newest = command;
            } else {
                commands.push_back(command);
            }
        } else {
            if (command.kind == HIDCommand::Kind::releaseAll) commands.clear();
            commands.push_back(command);
        }
        trim(commands);
    }
    state_->condition.notify_one();
    return true;
}

void HIDAsyncDeviceWorker::trim(std::deque<HIDCommand>& commands) {
    while (commands.size() > maximumQueueDepth) {
        auto oldestMove = std::find_if(commands.begin(), commands.end(), [](const HIDCommand& queued) {
            return queued.kind == HIDCommand::Kind::mouseMove;
        });
        commands.erase(oldestMove != commands.end() ? oldestMove : commands.begin());
    }
}

bool HIDAsyncDeviceWorker::isActive() {
    std::lock_guard guard(state_->lock);
    return state_->active;
}

bool HIDAsyncDeviceWorker::isReady() {
    std::lock_guard guard(state_->lock);
    return state_->ready;
}

bool HIDAsyncDeviceWorker::activate(HIDRouteReason reason) {
    std::lock_guard guard(state_->lock);
    if (state_->active) return true;
    if (!state_->ready || !state_->activeConfiguration) return false;
    state_->active = true;
    if (state_->eventHandler) {
        state_->eventHandler(HIDAsyncEvent::active(reason), state_->activeConfiguration->generation);
    }
    return true;
}

void HIDAsyncDeviceWorker::deactivate() {
    std::lock_guard guard(state_->lock);
    state_->active = false;
    state_->commands.clear();
}

std::vector<HIDCommand> HIDAsyncDeviceWorker::pendingCommands() {
    std::lock_guard guard(state_->lock);
    return {state_->commands.begin(), state_->commands.end()};
}

void HIDAsyncDeviceWorker::workerLoop(Run& run) {
    const HIDDeviceIdentity identity = run.configuration.identity;
    logInfo(logTag, "worker start generation=" + run.generationText() + " target=" + identity.description());
    std::optional<std::string> reportedFailure;
    while (run.isCurrent()) {
        if (!run.transport) {
            run.emit(HIDAsyncEvent::unavailable("HID device access unavailable: " + identity.description()));
            return;
        }
        const auto opened = run.transport->open(identity.vendorID, identity.productID);
        if (!opened) {
            // Tried again until it opens; only a changed failure is reported.
            const HIDTransportError& error = opened.error();
            if (reportedFailure != error.description()) {
                reportedFailure = error.description();
                run.emit(HIDAsyncEvent::unavailable(error.description()));
                logMessage("WARN", logTag,
                           "device unavailable generation=" + run.generationText() +
                               " error=" + error.description());
            }
            run.waitWhileCurrent(run.reopenIntervalSeconds);
            continue;
        }
        reportedFailure.reset();
        {
            std::lock_guard guard(run.state->lock);
            if (!run.isCurrentLocked()) return;  // the stop's close follows on the queue
            run.state->ready = true;
        }
        run.emit(HIDAsyncEvent::ready(*opened));
        logInfo(logTag, "device ready generation=" + run.generationText() + " " + *opened);
        if (!run.serve()) return;
        run.transport->close();
    }
}

bool HIDAsyncDeviceWorker::Run::serve() const {
    HIDReportState reportState;
    while (true) {
        std::optional<HIDCommand> command;
        {
            std::unique_lock guard(state->lock);
            if (state->commands.empty()) {
                state->condition.wait_for(guard, seconds(commandWaitSeconds),
                                          [this] { return !isCurrentLocked() || !state->commands.empty(); });
            }
            if (!isCurrentLocked()) return false;
            if (!state->commands.empty()) {
                command = state->commands.front();
                state->commands.pop_front();
            }
        }
        if (!command) {
            if (!transport->isAttached()) {
                // Unplugged while idle: the route must not count on it any longer.
                dropDevice();
                emit(HIDAsyncEvent::unavailable("HID device detached"));
                logMessage("WARN", logTag, "device detached generation=" + generationText());
                return true;
            }
            continue;
        }
        const double started = systemClock().uptime();
        const std::vector<Bytes> frames = reportState.framesFor(*command);
        for (const auto& frame : frames) {
            if (const auto error = transport->sendReport(frame)) {
                dropDevice();
                emit(HIDAsyncEvent::error(error->description()));
                logMessage("ERROR", logTag,
                           "write failed generation=" + generationText() + " error=" + error->description());
                return true;
            }
        }
        const double elapsedMilliseconds = (systemClock().uptime() - started) * 1000.0;
        if (command->kind != HIDCommand::Kind::mouseMove || elapsedMilliseconds > slowWriteMilliseconds) {
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%.2f", elapsedMilliseconds);
            logInfo(logTag, "sent command=" + rawString(command->kind) +
                                " reports=" + std::to_string(frames.size()) + " elapsed_ms=" + elapsed);
        }
    }
}

}  // namespace kavro
