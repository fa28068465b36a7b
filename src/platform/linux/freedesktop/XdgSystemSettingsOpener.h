// Settings links through `xdg-open <url>` with a time limit; the link counts
// as opened when xdg-open exits with 0.
#pragma once

#include "platform/SystemSettings.h"

namespace kavro::platform {

class XdgSystemSettingsOpener final : public SystemSettingsOpener {
  public:
    explicit XdgSystemSettingsOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    bool openURL(const std::string& url) override;
    void openSettingsApplication() override {}

  private:
    std::string program_;
};

}  // namespace kavro::platform
