// The status documents of the two background services as the desktop
// application holds them: the root USB link service's and the session
// server's (with one row per discovered peer). Plain values; each has an
// offline constant, copied by holders that have no live document, and a
// one-line summary for the state panel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro {

struct KAVROUSBServerStatus {
    bool running = false;
    std::string version = "-";
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t euid = 0;
    bool launchAtLoginEnabled = false;
    bool usbPresent = false;
    bool interfacePresent = false;
    std::vector<std::string> bsdNames;
    bool refreshInProgress = false;
    std::string lastResult = "Server offline";
    double updatedAt = 0;

    static const KAVROUSBServerStatus& offline() {
        static const KAVROUSBServerStatus value;
        return value;
    }
    // "OFFLINE <lastResult>", or "RUN v<version> PID:<pid> ROOT|UID:<euid> USB ABSENT|RNDIS READY|RNDIS
    // WAIT".
    std::string summaryLine() const;
    bool operator==(const KAVROUSBServerStatus&) const = default;
};

struct KAVROSessionServerPeer {
    std::string id;
    std::string name;
    std::string ipAddress;
    std::string version;
    uint16_t discoveryPort = 0;
    uint16_t controlPort = 0;
    uint16_t videoPort = 0;
    uint16_t inputPort = 0;
    uint16_t audioPort = 0;
    uint16_t clipboardPort = 0;
    double lastSeen = 0;

    bool operator==(const KAVROSessionServerPeer&) const = default;
};

struct KAVROSessionServerStatus {
    bool running = false;
    std::string version = "-";
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t euid = 0;
    std::string mode = "offline";
    bool persistentEnabled = false;
    std::string session = "IDLE";
    std::string role = "NONE";
    std::optional<std::string> peerID;
    std::optional<std::string> peerName;
    std::optional<std::string> peerIPAddress;
    std::optional<std::string> peerVersion;
    std::optional<std::string> interfaceName;
    std::optional<std::string> interfaceDisplayName;
    std::optional<std::string> localIPAddress;
    std::optional<std::string> subnetMask;
    uint32_t interfaceIndex = 0;
    std::string controlState = "disconnected";
    std::string videoChannelState = "disconnected";
    std::string inputChannelState = "disconnected";
    std::string audioChannelState = "disconnected";
    std::string clipboardChannelState = "disconnected";
    std::string videoState = "waiting";
    std::string inputState = "disconnected";
    std::string audioState = "disconnected";
    std::string clipboardState = "disconnected";
    double captureFPS = 0;
    double encodeFPS = 0;
    double sendFPS = 0;
    double transmitMbps = 0;
    int64_t streamWidth = 0;
    int64_t streamHeight = 0;
    std::vector<KAVROSessionServerPeer> peers;
    std::string lastResult = "Session Server offline";
    double updatedAt = 0;

    static const KAVROSessionServerStatus& offline() {
        static const KAVROSessionServerStatus value;
        return value;
    }
    // "OFFLINE <lastResult>", or "RUN v<version> PID:<pid> <mode> <session>/<role> peer=<name|address|->".
    std::string summaryLine() const;
    bool operator==(const KAVROSessionServerStatus&) const = default;
};

}  // namespace kavro
