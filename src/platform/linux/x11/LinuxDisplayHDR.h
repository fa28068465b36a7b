// The Linux answer to the HDR guard's questions: every X display is SDR sRGB,
// and no display-settings script host exists.
#pragma once

#include <memory>

#include "platform/DisplayHDR.h"
#include "platform/Displays.h"

namespace kavro::platform {

class LinuxDisplayHDRServices final : public DisplayHDRServices {
  public:
    explicit LinuxDisplayHDRServices(std::shared_ptr<const DisplayServices> displays)
        : displays_(std::move(displays)) {}

    DisplayHDRProbe probe(uint32_t displayID) override;
    void runScript(const std::string& script, ScriptCompletion completion) override;
    void launchScript(const std::string&) override {}
    void openDisplaysSettings() override {}

  private:
    const std::shared_ptr<const DisplayServices> displays_;
};

inline constexpr const char* scriptHostUnavailableText = "osascript is not available on this system";

}  // namespace kavro::platform
