// The controller side of the keyboard and mouse path of a pipeline process:
// owns the TCP input client, the HID emulator worker and the input hot path
// that the capture sources feed; starts and stops them with each controller
// session, moves the route between TCP and the emulator as the client
// connects or drops, the emulator comes or goes, or the peer's desktop locks,
// and publishes the input channel's state in the runtime store. Created once
// by the composition root; main thread only. Service events reach it through
// forwarders that hold it weakly, one main-thread task per event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "input/InputClientService.h"
#include "input/InputHotPathSink.h"
#include "input/hid/HIDAsyncWorker.h"
#include "runtime/RuntimeStore.h"

namespace kavro {

class InputSessionController;

class InputClientEventForwarder {
  public:
    std::weak_ptr<InputSessionController> target;
};

class HIDAsyncEventForwarder {
  public:
    std::weak_ptr<InputSessionController> target;
};

class InputSessionController : public std::enable_shared_from_this<InputSessionController> {
  public:
    static constexpr double retryWarningIntervalSeconds = 10.0;

    // Services default to the real client and an emulator worker without device access.
    struct Services {
        std::shared_ptr<InputClient> client;
        std::shared_ptr<HIDAsyncWorker> hidWorker;
    };

    static std::shared_ptr<InputSessionController> create(std::weak_ptr<RuntimeStore> runtimeStore,
                                                          Services services = {});
    InputSessionController(const InputSessionController&) = delete;
    InputSessionController& operator=(const InputSessionController&) = delete;

    // port: the input port the peer advertises. Ends a running session first.
    void start(const std::string& localIPAddress, const std::string& peerIPAddress, uint16_t port,
               SessionGeneration generation);
    // Releases on the peer whatever is still pressed, then stops both routes.
    void stop(const std::string& reason, bool resetStatus);
    void setRemoteDesktopLocked(bool locked);
    // Input may go to the peer now: a connected controller session of this
    // controller's generation with a live route.
    bool isRemoteInputActive() const;

    void handleClientEvent(const InputClientEvent& event, SessionGeneration generation);
    void handleHIDEvent(const HIDAsyncEvent& event, SessionGeneration generation);

    const std::shared_ptr<InputHotPathSink>& hotPath() const { return hotPath_; }
    const std::shared_ptr<InputClient>& client() const { return client_; }
    const std::shared_ptr<HIDAsyncWorker>& hidWorker() const { return hidWorker_; }
    std::optional<SessionGeneration> activeGeneration() const { return activeGeneration_; }
    const std::optional<std::string>& activePeerIPAddress() const { return activePeerIPAddress_; }

  private:
    InputSessionController(std::weak_ptr<RuntimeStore> runtimeStore, Services services);

    bool accepts(SessionGeneration generation) const;
    // A session begins or ends on the hot path: nothing inside, locked or pending, tracking reset.
    static void resetHotPath(InputHotPathSink::Locked locked, bool sessionActive);
    // The channel state first, then the route; nothing when the store is gone.
    // The emulator stopped carrying input: a route shown as hid follows what still can.
    void leaveHIDRoute();
    void updateInputStatus(ChannelState channelState, InputState inputState);
    void setHIDState(HIDState state);
    void setInputState(InputState state);

    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<InputClient> client_;
    std::shared_ptr<HIDAsyncWorker> hidWorker_;
    std::shared_ptr<InputHotPathSink> hotPath_;
    std::shared_ptr<InputClientEventForwarder> eventForwarder_;
    std::shared_ptr<HIDAsyncEventForwarder> hidEventForwarder_;
    std::optional<SessionGeneration> activeGeneration_;
    std::optional<std::string> activePeerIPAddress_;
};

}  // namespace kavro
