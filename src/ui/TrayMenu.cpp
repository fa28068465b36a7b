#include "ui/TrayMenu.h"

namespace kavro {

namespace {

using Entry = TrayMenuEntry;

struct Titles {
    bool chinese;
    std::string operator()(const char* zh, const char* en) const { return chinese ? zh : en; }
};

Entry item(std::string title, std::optional<TrayAction> action, bool enabled = true,
           std::optional<bool> checked = std::nullopt) {
    Entry entry;
    entry.title = std::move(title);
    entry.action = action;
    entry.enabled = enabled;
    entry.checked = checked;
    return entry;
}

Entry separator() {
    Entry entry;
    entry.kind = Entry::Kind::separator;
    return entry;
}

Entry submenu(std::string title, std::vector<Entry> items, bool enabled = true) {
    Entry entry;
    entry.kind = Entry::Kind::submenu;
    entry.title = std::move(title);
    entry.enabled = enabled;
    entry.items = std::move(items);
    return entry;
}

// A switch that cannot act: its entries stay visible with their state, disabled, and say why.
Entry unavailableWhen(Entry entry, const std::string& reason) {
    if (reason.empty()) return entry;
    entry.toolTip = reason;
    for (Entry& child : entry.items) {
        if (child.kind == Entry::Kind::separator) continue;
        child.enabled = false;
        child.toolTip = reason;
    }
    return entry;
}

}  // namespace

bool isSessionUnderWay(SessionState state) {
    return !isSettled(state) && state != SessionState::disconnecting;
}

TrayMenu buildTrayMenu(const TrayMenuState& s) {
    const Titles t{s.useChinese};
    using A = TrayAction;
    TrayMenu menu;
    auto& items = menu.items;

    if (s.autoConnectEnabled) {
        items.push_back(item(t("自动连接已开启", "Auto connect enabled"), A::enableAutoConnect, true, true));
        items.push_back(item(t("关闭自动连接并断开", "Disable auto connect and disconnect"),
                             A::disableAutoConnect, true));
    } else {
        items.push_back(item(t("开启自动连接", "Enable auto connect"), A::enableAutoConnect, true, false));
        items.push_back(item(t("自动连接已关闭", "Auto connect disabled"), A::disableAutoConnect,
                             isSessionUnderWay(s.session)));
    }
    items.push_back(separator());

    std::vector<Entry> sides;
    const std::vector<std::pair<VirtualScreenState, std::string>> sideTitles = {
        {VirtualScreenState::disabled, t("关闭虚拟屏", "Off")},
        {VirtualScreenState::left, t("左", "Left")},
        {VirtualScreenState::right, t("右", "Right")},
        {VirtualScreenState::up, t("上", "Up")},
        {VirtualScreenState::down, t("下", "Down")},
    };
    for (const auto& [side, title] : sideTitles) {
        Entry entry = item(title, A::selectVirtualScreen, true, rawValue(side) == rawValue(s.virtualScreen));
        entry.representedObject = rawString(side);
        sides.push_back(std::move(entry));
    }
    items.push_back(unavailableWhen(submenu(t("虚拟屏设置", "Virtual Screen"), std::move(sides)),
                                    s.virtualScreenUnavailable));

    items.push_back(submenu(t("画质选择", "Video Quality"),
                            {item(t("默认画质", "Default Quality"), A::useStandardVideoQuality, true,
                                  s.videoQualityMode == VideoQualityMode::standard),
                             item(t("超清画质", "Ultra Quality"), A::useUltraVideoQuality, true,
                                  s.videoQualityMode == VideoQualityMode::ultra)}));

    items.push_back(unavailableWhen(submenu(t("文件传输", "File Transfer"),
                                            {item(t("文件同名覆盖", "Overwrite same-name file"),
                                                  A::useOverwriteConflictPolicy, true, s.overwriteSameName),
                                             item(t("文件同名重命名", "Rename same-name file"),
                                                  A::useRenameConflictPolicy, true, !s.overwriteSameName)}),
                                    s.conflictPolicyUnavailable));

    items.push_back(
        submenu(t("语言设置", "Language Settings"), {item("中文", A::useChinese, true, s.useChinese),
                                                     item("English", A::useEnglish, true, !s.useChinese)}));

    items.push_back(submenu(
        t("开机启动", "Start with System"),
        {item(t("开启", "On"), A::enableLaunchAtLogin, true, s.launchAtLogin),
         item(t("关闭", "Off"), A::disableLaunchAtLogin, true, !s.launchAtLogin),
         submenu(t("冷启动设置", "Cold Boot Settings"),
                 {item(t("开启", "On"), A::enableColdBootRemote, true, s.coldBootRemoteEnabled),
                  item(t("关闭", "Off"), A::disableColdBootRemote, true, !s.coldBootRemoteEnabled)})}));

    items.push_back(
        unavailableWhen(submenu(t("远端音频", "Remote Audio"),
                                {item(t("开启", "On"), A::enableRemoteAudio, true, s.remoteAudioEnabled),
                                 item(t("关闭", "Off"), A::disableRemoteAudio, true, !s.remoteAudioEnabled)}),
                        s.remoteAudioUnavailable));

    items.push_back(submenu(t("磁盘设备", "Disk Devices"),
                            {item(t("本地", "Local"), std::nullopt, false, !s.diskAtRemote),
                             item(t("远程", "Remote"), std::nullopt, false, s.diskAtRemote)},
                            false));
    items.push_back(submenu(t("其它设备", "Other Devices"),
                            {item(t("本地", "Local"), std::nullopt, false, !s.otherDeviceAtRemote),
                             item(t("远程", "Remote"), std::nullopt, false, s.otherDeviceAtRemote)},
                            false));
    items.push_back(item(t("发送Ctrl+Alt+Del", "Send Ctrl+Alt+Del"), std::nullopt, false));

    items.push_back(submenu(t("重置软件", "Reset software"),
                            {item(t("设备重置", "Device reset"), A::resetUSBDevice),
                             item(t("恢复默认设置", "Restore default settings"), A::noopMenuAction),
                             separator(), item(t("日志", "Log"), A::openLogDirectory)}));
    items.push_back(separator());
    items.push_back(item(t("退出", "Exit"), A::quitApplication));
    return menu;
}

}  // namespace kavro
