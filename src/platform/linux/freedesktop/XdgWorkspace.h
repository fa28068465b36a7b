// Opens paths through `xdg-open <path>` (with a time limit) and selects a file
// through the session bus's file manager interface
// (org.freedesktop.FileManager1.ShowItems). Any thread; every call blocks.
#pragma once

#include "platform/Workspace.h"

namespace kavro::platform {

class XdgWorkspace final : public Workspace {
  public:
    explicit XdgWorkspace(std::string opener = "xdg-open", std::string busAddress = {})
        : opener_(std::move(opener)), busAddress_(std::move(busAddress)) {}
    bool openPath(const std::string& path) override;
    bool selectFile(const std::string& path) override;

  private:
    std::string opener_;
    std::string busAddress_;
};

}  // namespace kavro::platform
