// The process table read from /proc. Signals go through a pidfd opened before
// the executable is checked, so a process id reused in between is never hit.
// Activation is asked of the running application itself through the given
// call (none: nothing can be activated).
#pragma once

#include <functional>

#include "platform/ProcessTable.h"

namespace kavro::platform {

class ProcfsProcessTable final : public ProcessTable {
  public:
    explicit ProcfsProcessTable(std::function<bool(int32_t pid)> activate = {});

    std::optional<std::vector<int32_t>> processIDs() const override;
    std::optional<ProcessInfo> process(int32_t pid) const override;
    bool isAlive(int32_t pid) const override;
    bool signal(int32_t pid, int signalNumber, const std::string& executableName) const override;
    bool activate(int32_t pid) const override;

  private:
    std::function<bool(int32_t)> activate_;
};

// "/usr/bin/kavro (deleted)" -> "/usr/bin/kavro": a replaced binary keeps its name.
std::string executablePathWithoutDeletedMark(std::string path);

}  // namespace kavro::platform
