#include "platform/linux/x11/LinuxDisplayHDR.h"

namespace kavro::platform {

DisplayHDRProbe LinuxDisplayHDRServices::probe(uint32_t displayID) {
    DisplayHDRProbe probe;
    probe.displayID = displayID;
    const auto ids = displays_->onlineDisplayList();
    if (ids && !ids->empty()) probe.colorSpaceName = "sRGB";
    return probe;
}

void LinuxDisplayHDRServices::runScript(const std::string&, ScriptCompletion completion) {
    if (completion) completion(-1, scriptHostUnavailableText);
}

}  // namespace kavro::platform
