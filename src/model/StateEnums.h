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
    static constexpr auto rawValues =
        enumTable<DeviceState, std::string_view>({"waitingForDevice", "ready", "removed", "error"});
};
template <>
struct EnumTraits<DiscoveryState> {
    static constexpr auto rawValues =
        enumTable<DiscoveryState, std::string_view>({"idle", "running", "peerFound", "error"});
};
template <>
struct EnumTraits<ChannelState> {
    static constexpr auto rawValues =
        enumTable<ChannelState, std::string_view>({"disconnected", "connecting", "connected", "error"});
};
template <>
struct EnumTraits<VideoState> {
    static constexpr auto rawValues =
        enumTable<VideoState, std::string_view>({"idle", "waiting", "receiving", "sending", "error"});
};
template <>
struct EnumTraits<InputState> {
    static constexpr auto rawValues =
        enumTable<InputState, std::string_view>({"disconnected", "tcp", "hid", "error"});
};
template <>
struct EnumTraits<AudioState> {
    static constexpr auto rawValues =
        enumTable<AudioState, std::string_view>({"disconnected", "receiving", "sending", "error"});
};
template <>
struct EnumTraits<ClipboardState> {
    static constexpr auto rawValues =
        enumTable<ClipboardState, std::string_view>({"disconnected", "ready", "transferring", "error"});
};
template <>
struct EnumTraits<TransferState> {
    static constexpr auto rawValues = enumTable<TransferState, std::string_view>(
        {"idle", "preparing", "transferring", "completed", "cancelled", "error"});
};
template <>
struct EnumTraits<HIDState> {
    static constexpr auto rawValues =
        enumTable<HIDState, std::string_view>({"unavailable", "ready", "active", "error"});
};
template <>
struct EnumTraits<VirtualScreenState> {
    static constexpr auto rawValues =
        enumTable<VirtualScreenState, std::string_view>({"disabled", "left", "right", "up", "down"});
};
template <>
struct EnumTraits<PermissionState> {
    static constexpr auto rawValues =
        enumTable<PermissionState, std::string_view>({"unknown", "required", "granted", "denied"});
};
template <>
struct EnumTraits<LocalDragPhase> {
    static constexpr auto rawValues = enumTable<LocalDragPhase, std::string_view>({
        "idle",
        "scanning",
        "captured",
        "threshold",
        "preparing",
        "ready",
        "waitingAck",
        "noSelection",
        "suppressed",
        "error",
    });
};

// The status panel's short label of a drag phase ("PREP", "WAIT ACK", ...).
std::string_view displayLabel(LocalDragPhase phase);

}  // namespace kavro
