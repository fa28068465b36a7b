// The tray menu's top-level titles as a person reads them with auto connect
// off and the session idle, in both languages: the tests of the menu in an
// XEmbed tray, in the menu bar and over DBusMenu compare against these.
#pragma once

#include <string>
#include <vector>

namespace kavro::test {

inline const std::vector<std::string> chineseTopLevel = {
    "开启自动连接", "自动连接已关闭", "虚拟屏设置", "画质选择",         "文件传输", "语言设置", "开机启动",
    "远端音频",     "磁盘设备",       "其它设备",   "发送Ctrl+Alt+Del", "重置软件", "退出"};
inline const std::vector<std::string> englishTopLevel = {"Enable auto connect",
                                                         "Auto connect disabled",
                                                         "Virtual Screen",
                                                         "Video Quality",
                                                         "File Transfer",
                                                         "Language Settings",
                                                         "Start with System",
                                                         "Remote Audio",
                                                         "Disk Devices",
                                                         "Other Devices",
                                                         "Send Ctrl+Alt+Del",
                                                         "Reset software",
                                                         "Exit"};

}  // namespace kavro::test
