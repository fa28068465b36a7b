// The display HDR guard: before capture starts (and when HDR shows up during
// a session) it measures the main display and, when HDR is on, tries to switch
// it off through the display-settings script, then says whether capture may
// start and what the status line should read. Main thread; every wait (the
// script, the 250 ms pauses) is asynchronous and the completion runs on the
// main executor. The system's side is platform/DisplayHDR.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DisplayHDR.h"

namespace kavro {

using platform::DisplayHDRProbe;

struct HDRSwitchScriptResult {
    int32_t exitStatus = 0;
    int64_t found = 0;
    int64_t enabled = 0;
    int64_t clicked = 0;
    std::string output;

    bool operator==(const HDRSwitchScriptResult&) const = default;
};

struct HDRGuardResult {
    bool ready = false;
    std::string message;

    bool operator==(const HDRGuardResult&) const = default;
};

DisplayHDRProbe probeDisplayHDR(platform::DisplayHDRServices& hdr, uint32_t displayID);
// The script text: "set shouldClick to <true|false>", a line break, the scan of the Displays pane.
std::string hdrSwitchScript(bool shouldClick);
void runHDRSwitchScript(platform::DisplayHDRServices& hdr, bool shouldClick,
                        std::function<void(HDRSwitchScriptResult)> completion);
// The integer after "<key>=" among the ";"-separated pieces; 0 when absent or not a number.
int64_t scriptIntegerValue(const std::string& key, const std::string& output);
void hideSystemSettings(platform::DisplayHDRServices& hdr);
void openDisplaysSettings(platform::DisplayHDRServices& hdr);
// `hdr` must outlive the run (the composition root keeps the platform services for the process).
void ensureSDRDisplay(std::shared_ptr<platform::DisplayHDRServices> hdr, uint32_t displayID,
                      std::function<void(HDRGuardResult)> completion);
// True when the transfer function's text names PQ (2084), HLG or BT.2100.
bool isHDRTransferFunction(const std::optional<std::string>& transferFunction);

inline constexpr const char* hdrBlockedMessage =
    "检测到HDR，但无法自动关闭。已打开显示器设置，请关闭HDR后继续连接。";

}  // namespace kavro
