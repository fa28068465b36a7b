// Records what would have been opened or selected; selecting answers as told.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Workspace.h"

namespace kavro::test {

class FakeWorkspace final : public platform::Workspace {
  public:
    bool openPath(const std::string& path) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("open " + path);
        return true;
    }
    bool selectFile(const std::string& path) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("select " + path);
        return selects;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool selects = true;

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace kavro::test
