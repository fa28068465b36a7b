// The USB HID emulator worker over a device transport: one device open per
// run, a bounded command queue in which only the newest pending move
// survives, the modifier, button and held-key state the reports need, one or
// more frames per command written in order on its own serial queue
// "com.kavro.hid.async". While the emulator cannot be opened it tries again
// every reopenIntervalSeconds and reports only a changed failure; a device
// that goes away (found on an idle check or by a failed write) ends in that
// same waiting, so an emulator plugged in, out and in again serves the same
// run. Callers touch only lock-guarded state, from any thread; events go to
// the run's handler (ready, unavailable and error on the queue; active on the
// caller's thread; unavailable "stopped" on the stopping thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ThreadPoolExecutor.h"
#include "input/hid/HIDAsyncWorker.h"
#include "model/Bytes.h"
#include "platform/HIDDevices.h"

namespace kavro {

// The state bytes of one open device and the frames each command becomes.
// The device has one key slot: a release carries the latest key still held,
// so a held key is not dropped by the release of another.
class HIDReportState {
  public:
    std::vector<Bytes> framesFor(const HIDCommand& command);

    uint8_t keyboardModifiers = 0;
    uint8_t mouseButtons = 0;
    // Non-modifier keys with a usage, oldest press first.
    std::vector<uint16_t> heldKeys;
};

class HIDAsyncDeviceWorker final : public HIDAsyncWorker {
  public:
    static constexpr size_t maximumQueueDepth = 256;
    static constexpr double commandWaitSeconds = 0.25;
    static constexpr double slowWriteMilliseconds = 8.0;
    static constexpr double defaultReopenIntervalSeconds = 1.0;

    explicit HIDAsyncDeviceWorker(std::shared_ptr<platform::HIDDeviceTransport> transport,
                                  double reopenIntervalSeconds = defaultReopenIntervalSeconds);
    // Ends a run without an event and closes the device.
    ~HIDAsyncDeviceWorker() override;
    HIDAsyncDeviceWorker(const HIDAsyncDeviceWorker&) = delete;
    HIDAsyncDeviceWorker& operator=(const HIDAsyncDeviceWorker&) = delete;

    void start(HIDDeviceIdentity identity, SessionGeneration generation, EventHandler handler) override;
    void stop(bool releaseFirst) override;
    bool enqueue(const HIDCommand& command) override;
    bool isActive() override;
    bool activate(HIDRouteReason reason) override;
    void deactivate() override;

    // The commands waiting now, oldest first (for tests).
    std::vector<HIDCommand> pendingCommands();
    bool isReady();

  private:
    struct State {
        std::mutex lock;
        std::condition_variable condition;
        uint64_t token = 0;
        std::optional<HIDAsyncConfiguration> activeConfiguration;
        EventHandler eventHandler;
        std::deque<HIDCommand> commands;
        bool ready = false;
        bool active = false;
    };
    struct Run;

    static void workerLoop(Run& run);
    static void trim(std::deque<HIDCommand>& commands);

    const std::shared_ptr<State> state_ = std::make_shared<State>();
    const std::shared_ptr<platform::HIDDeviceTransport> transport_;
    const double reopenIntervalSeconds_;
    SerialQueue queue_{"com.kavro.hid.async"};
};

// Writes the three release frames, ignoring failures, then closes.
void releaseAllAndClose(platform::HIDDeviceTransport& transport);

}  // namespace kavro
