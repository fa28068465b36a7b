// The small state enumerations of the runtime snapshot; raw values equal the
// case names (except LocalDragPhase's labels).
#pragma once

#include "model/EnumTraits.h"

namespace kavro {

enum class DeviceState { waitingForDevice, ready, removed, error };
enum class DiscoveryState { idle, running, peerFound, error };
enum class ChannelState { disconnected, connecting, connected, error };
enum class VideoState { idle, waiting, receiving, sending, error };
enum class InputState { disconnected, tcp, hid, error };
enum class AudioState { disconnected, receiving, sending, error };
enum class ClipboardState { disconnected, ready, transferring, error };
enum class TransferState { idle, preparing, transferring, completed, cancelled, error };
enum class HIDState { unavailable, ready, active, error };
enum class VirtualScreenState { disabled, left, right, up, down };
enum class PermissionState { unknown, required, granted, denied };
enum class LocalDragPhase {
    idle,
    scanning,
    captured,
    threshold,
    preparing,
    ready,
    waitingAck,
    noSelection,
    suppressed,
    error
};

template <>
struct EnumTraits<DeviceState> {
    static constexpr std::array<std::string_view, 4> rawValues = {"waitingForDevice", "ready", "removed",
                                                                  "error"};
};
template <>
struct EnumTraits<DiscoveryState> {
    static constexpr std::array<std::string_view, 4> rawValues = {"idle", "running", "peerFound", "error"};
};
template <>
struct EnumTraits<ChannelState> {
    static constexpr std::array<std::string_view, 4> rawValues = {"disconnected", "connecting", "connected",
                                                                  "error"};
};
template <>
struct EnumTraits<VideoState> {
    static constexpr std::array<std::string_view, 5> rawValues = {"idle", "waiting", "receiving", "sending",
                                                                  "error"};
};
template <>
struct EnumTraits<InputState> {
    static constexpr std::array<std::string_view, 4> rawValues = {"disconnected", "tcp", "hid", "error"};
};
template <>
struct EnumTraits<AudioState> {
    static constexpr std::array<std::string_view, 4> rawValues = {"disconnected", "receiving", "sending",
                                                                  "error"};
};
template <>
struct EnumTraits<ClipboardState> {
    static constexpr std::array<std::string_view, 4> rawValues = {"disconnected", "ready", "transferring",
                                                                  "error"};
};
template <>
struct EnumTraits<TransferState> {
    static constexpr std::array<std::string_view, 6> rawValues = {"idle",      "preparing", "transferring",
                                                                  "completed", "cancelled", "error"};
};
template <>
struct EnumTraits<HIDState> {
    static constexpr std::array<std::string_view, 4> rawValues = {"unavailable", "ready", "active", "error"};
};
template <>
struct EnumTraits<VirtualScreenState> {
    static constexpr std::array<std::string_view, 5> rawValues = {"disabled", "left", "right", "up", "down"};
};
template <>
struct EnumTraits<PermissionState> {
    static constexpr std::array<std::string_view, 4> rawValues = {"unknown", "required", "granted", "denied"};
};
template <>
struct EnumTraits<LocalDragPhase> {
    static constexpr std::array<std::string_view, 10> rawValues = {
        "idle",  "scanning",   "captured",    "threshold",  "preparing",
        "ready", "waitingAck", "noSelection", "suppressed", "error",
    };
};

// The status panel's short label of a drag phase ("PREP", "WAIT ACK", ...).
std::string_view displayLabel(LocalDragPhase phase);

}  // namespace kavro
