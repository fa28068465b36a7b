// Everything the user may see about the running system, as one value. The
// runtime store owns the current one on the main thread; copies never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/DiscoveredPeerSnapshot.h"
#include "model/NetworkInterface.h"
#include "model/SessionState.h"
#include "model/StateEnums.h"

namespace kavro {

struct DiscoveryInventorySnapshot {
    std::optional<LocalNetworkInterfaceSnapshot> localInterface;
    std::vector<DiscoveredPeerSnapshot> peers;
    std::optional<std::string> selectedPeerID;
    std::optional<std::string> lastError;

    static const DiscoveryInventorySnapshot& empty();
    // The peer named by selectedPeerID, else the first listed peer, else none.
    std::optional<DiscoveredPeerSnapshot> selectedPeer() const;

    bool operator==(const DiscoveryInventorySnapshot&) const = default;
};

struct PeerSnapshot {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> ipAddress;
    std::optional<std::string> version;

    // How a text a person reads names the peer: by its name, else as "the other computer" (the
    // peer may be any kind of machine).
    std::string label() const;

    bool operator==(const PeerSnapshot&) const = default;
};

struct NetworkSnapshot {
    std::optional<std::string> interfaceName;
    std::optional<std::string> interfaceDisplayName;
    std::optional<std::string> localIPAddress;
    std::optional<std::string> subnetMask;
    ChannelState control = ChannelState::disconnected;
    ChannelState video = ChannelState::disconnected;
    ChannelState input = ChannelState::disconnected;
    ChannelState audio = ChannelState::disconnected;
    ChannelState clipboard = ChannelState::disconnected;

    bool operator==(const NetworkSnapshot&) const = default;
};

struct VideoMetricsSnapshot {
    int64_t targetFPS = 60;
    uint64_t receivedFrames = 0;
    uint64_t decodedFrames = 0;
    uint64_t presentedFrames = 0;
    uint64_t capturedFrames = 0;
    uint64_t encodedFrames = 0;
    uint64_t sentFrames = 0;
    double receiveFPS = 0;
    double decodeFPS = 0;
    double renderFPS = 0;
    double captureFPS = 0;
    double encodeFPS = 0;
    double sendFPS = 0;
    double transmitMbps = 0;
    double receiveMbps = 0;
    int64_t streamWidth = 0;
    int64_t streamHeight = 0;
    int64_t desktopWidth = 0;
    int64_t desktopHeight = 0;

    bool operator==(const VideoMetricsSnapshot&) const = default;
};

struct TransferSnapshot {
    TransferState state = TransferState::idle;
    std::string displayName = "等待传输";
    uint64_t completedBytes = 0;
    uint64_t totalBytes = 0;

    bool operator==(const TransferSnapshot&) const = default;
};

struct LocalDragSnapshot {
    bool active = false;
    bool preparing = false;
    LocalDragPhase phase = LocalDragPhase::idle;
    int64_t fileCount = 0;
    uint64_t totalBytes = 0;
    bool hasFolder = false;
    std::vector<std::string> paths;
    std::string source;

    static const LocalDragSnapshot& idle();
    bool operator==(const LocalDragSnapshot&) const = default;
};

struct DiagnosticsSnapshot {
    int64_t uptimeSeconds = 0;
    uint64_t reportCount = 0;
    uint64_t sessionGeneration = 0;
    std::string health = "BOOT";
    std::string lastReportReason = "startup";
    std::string lastWarning = "-";
    int64_t activeWarningCount = 0;

    // "OK U:95s R:4", or "WARN W:2 U:95s" while warnings are active.
    std::string summary() const;
    bool operator==(const DiagnosticsSnapshot&) const = default;
};

inline constexpr const char* initialStatusMessage = "等待设备插入";

struct RuntimeSnapshot {
    SessionGeneration generation;
    DeviceState device = DeviceState::waitingForDevice;
    DiscoveryState discovery = DiscoveryState::idle;
    DiscoveryInventorySnapshot discoveryInventory;
    SessionState session = SessionState::idle;
    SessionRole role = SessionRole::none;
    PeerSnapshot peer;
    NetworkSnapshot network;
    VideoState video = VideoState::waiting;
    VideoMetricsSnapshot videoMetrics;
    InputState input = InputState::disconnected;
    AudioState audio = AudioState::disconnected;
    ClipboardState clipboard = ClipboardState::disconnected;
    TransferSnapshot transfer;
    LocalDragSnapshot localDrag;
    HIDState hid = HIDState::unavailable;
    VirtualScreenState virtualScreen = VirtualScreenState::disabled;
    PermissionState permission = PermissionState::unknown;
    DiagnosticsSnapshot diagnostics;
    bool remoteDesktopLocked = false;
    std::string message = initialStatusMessage;

    static const RuntimeSnapshot& initial();
    bool operator==(const RuntimeSnapshot&) const = default;
};

}  // namespace kavro
