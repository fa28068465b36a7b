// The status-bar menu as a value: entries, titles in the chosen language,
// check marks, enabled states and the action each entry triggers, built anew
// from the settings, the quality in force and the runtime snapshot at every
// right click. A renderer (QMenu, or the main window's menu bar where the
// desktop has no status area) turns it into widgets. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/EnumTraits.h"
#include "model/PeerIdentity.h"
#include "model/SessionState.h"
#include "model/StateEnums.h"

namespace kavro {

// The controller's actions, by their selector names (those ending in a colon take the entry's object).
enum class TrayAction {
    statusItemClicked,
    enableAutoConnect,
    disableAutoConnect,
    selectVirtualScreen,
    useStandardVideoQuality,
    useUltraVideoQuality,
    useOverwriteConflictPolicy,
    useRenameConflictPolicy,
    useChinese,
    useEnglish,
    enableLaunchAtLogin,
    disableLaunchAtLogin,
    enableColdBootRemote,
    disableColdBootRemote,
    enableRemoteAudio,
    disableRemoteAudio,
    resetUSBDevice,
    noopMenuAction,
    openLogDirectory,
    revealLogFile,
    openLogFile,
    copyLogPath,
    selectPeer,
    quitApplication,
};

template <>
struct EnumTraits<TrayAction> {
    static constexpr auto rawValues = enumTable<TrayAction, std::string_view>({
        "statusItemClicked:",
        "enableAutoConnect",
        "disableAutoConnect",
        "selectVirtualScreen:",
        "useStandardVideoQuality",
        "useUltraVideoQuality",
        "useOverwriteConflictPolicy",
        "useRenameConflictPolicy",
        "useChinese",
        "useEnglish",
        "enableLaunchAtLogin",
        "disableLaunchAtLogin",
        "enableColdBootRemote",
        "disableColdBootRemote",
        "enableRemoteAudio",
        "disableRemoteAudio",
        "resetUSBDevice",
        "noopMenuAction",
        "openLogDirectory",
        "revealLogFile",
        "openLogFile",
        "copyLogPath",
        "selectPeer:",
        "quitApplication",
    });
};

struct TrayMenuEntry {
    enum class Kind { item, separator, submenu };

    Kind kind = Kind::item;
    std::string title;
    std::optional<TrayAction> action;
    // The text handed to an action whose selector takes the sender.
    std::string representedObject;
    bool enabled = true;
    // None: the entry has no state set.
    std::optional<bool> checked;
    // Why the entry cannot act on this system; empty when it can.
    std::string toolTip;
    // A submenu's entries (titled like the submenu itself).
    std::vector<TrayMenuEntry> items;

    bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayMenu {
    std::string title = "Kavro";
    std::vector<TrayMenuEntry> items;
    bool operator==(const TrayMenu&) const = default;
};

// Everything the menu shows.
struct TrayMenuState {
    bool useChinese = true;
    bool autoConnectEnabled = false;
    bool overwriteSameName = true;
    bool launchAtLogin = false;
    bool coldBootRemoteEnabled = false;
    bool remoteAudioEnabled = true;
    bool diskAtRemote = false;
    bool otherDeviceAtRemote = false;
    VideoQualityMode videoQualityMode = VideoQualityMode::standard;
    SessionState session = SessionState::idle;
    VirtualScreenState virtualScreen = VirtualScreenState::disabled;
    // Why a switch cannot act in this build or on this system (empty: it can);
    // its entries are then disabled and carry the reason as their tool tip.
    std::string virtualScreenUnavailable;
    std::string remoteAudioUnavailable;
    std::string conflictPolicyUnavailable;

    bool operator==(const TrayMenuState&) const = default;
};

TrayMenu buildTrayMenu(const TrayMenuState& state);

// Why the virtual screen is greyed out on a Wayland desktop, in each language.
inline constexpr const char* virtualScreenNeedsX11 =
    "Needs an X11 session: a Wayland desktop shows Kavro no pointer outside its window";
inline constexpr const char* virtualScreenNeedsX11Chinese =
    "需要 X11 会话：Wayland 桌面不让 Kavro 看到窗口外的指针";

// The session is being set up, is up, or is reconnecting.
bool isSessionUnderWay(SessionState state);

}  // namespace kavro
