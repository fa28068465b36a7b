// The USB HID emulator route of the controller's input: the commands the input
// hot path hands it, the events it reports, and the worker interface the hot
// path and the controller input session drive (HIDAsyncDeviceWorker drives a
// device transport). Thread-safe; events go to the run's handler.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "model/EnumTraits.h"
#include "model/InputPacket.h"
#include "model/SessionState.h"

namespace kavro {

struct HIDDeviceIdentity {
    int vendorID = 0;
    int productID = 0;

    // "VID_35E6&PID_2402".
    std::string description() const;
    bool operator==(const HIDDeviceIdentity&) const = default;
};

// The controller's emulator.
inline constexpr HIDDeviceIdentity hidEmulatorIdentity = {0x35E6, 0x2402};

struct HIDAsyncConfiguration {
    HIDDeviceIdentity identity;
    SessionGeneration generation;

    bool operator==(const HIDAsyncConfiguration&) const = default;
};

enum class HIDRouteReason { tcpUnavailable, remoteDesktopLocked, preWindowsFallback, manualRepair };

template <>
struct EnumTraits<HIDRouteReason> {
    static constexpr auto rawValues = enumTable<HIDRouteReason, std::string_view>(
        {"tcpUnavailable", "remoteDesktopLocked", "preWindowsFallback", "manualRepair"});
};

struct HIDCommand {
    enum class Kind { mouseMove, mouseButton, mouseWheel, key, syncModifiers, releaseAll };
    Kind kind = Kind::releaseAll;
    int32_t x = 0;
    int32_t y = 0;
    RemoteMouseButton button = RemoteMouseButton::left;
    bool down = false;
    int32_t delta = 0;
    uint16_t virtualKey = 0;
    InputKeyboardStateFlags flags;

    static HIDCommand mouseMove(int32_t x, int32_t y) {
        HIDCommand command = of(Kind::mouseMove);
        command.x = x;
        command.y = y;
        return command;
    }
    static HIDCommand mouseButton(RemoteMouseButton button, bool down, int32_t x, int32_t y) {
        HIDCommand command = mouseMove(x, y);
        command.kind = Kind::mouseButton;
        command.button = button;
        command.down = down;
        return command;
    }
    static HIDCommand mouseWheel(int32_t delta, int32_t x, int32_t y) {
        HIDCommand command = mouseMove(x, y);
        command.kind = Kind::mouseWheel;
        command.delta = delta;
        return command;
    }
    static HIDCommand key(uint16_t virtualKey, bool down) {
        HIDCommand command = of(Kind::key);
        command.virtualKey = virtualKey;
        command.down = down;
        return command;
    }
    static HIDCommand syncModifiers(InputKeyboardStateFlags flags) {
        HIDCommand command = of(Kind::syncModifiers);
        command.flags = flags;
        return command;
    }
    static HIDCommand releaseAll() { return of(Kind::releaseAll); }

    bool operator==(const HIDCommand&) const = default;

  private:
    static HIDCommand of(Kind kind) {
        HIDCommand command;
        command.kind = kind;
        return command;
    }
};

template <>
struct EnumTraits<HIDCommand::Kind> {
    static constexpr auto rawValues = enumTable<HIDCommand::Kind, std::string_view>(
        {"mouseMove", "mouseButton", "mouseWheel", "key", "syncModifiers", "releaseAll"});
};

struct HIDAsyncEvent {
    enum class Kind { unavailable, ready, active, error };
    Kind kind = Kind::unavailable;
    std::string text;                                        // unavailable, ready, error
    HIDRouteReason reason = HIDRouteReason::tcpUnavailable;  // active

    static HIDAsyncEvent unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
    static HIDAsyncEvent ready(std::string text) { return {Kind::ready, std::move(text)}; }
    static HIDAsyncEvent active(HIDRouteReason reason) { return {Kind::active, {}, reason}; }
    static HIDAsyncEvent error(std::string text) { return {Kind::error, std::move(text)}; }

    bool operator==(const HIDAsyncEvent&) const = default;
};

class HIDAsyncWorker {
  public:
    using EventHandler = std::function<void(const HIDAsyncEvent&, SessionGeneration)>;

    virtual ~HIDAsyncWorker() = default;
    // Ends the previous run without release, then opens the device for this one.
    virtual void start(HIDDeviceIdentity identity, SessionGeneration generation, EventHandler handler) = 0;
    // A configured run reports unavailable "stopped" on the calling thread.
    virtual void stop(bool releaseFirst) = 0;
    // False while the device is not ready.
    virtual bool enqueue(const HIDCommand& command) = 0;
    virtual bool isActive() = 0;
    // True when already active; otherwise switches input to the emulator when it is
    // ready (reporting active with the reason) and says whether it did.
    virtual bool activate(HIDRouteReason reason) = 0;
    // Not active any more; queued commands dropped.
    virtual void deactivate() = 0;
};

}  // namespace kavro
