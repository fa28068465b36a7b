// The process table read from /proc. Signals go through a pidfd opened before
// the executable is checked, so a process id reused in between is never hit.
// Activation needs a window system hook, which this build does not have.
#pragma once

#include "platform/ProcessTable.h"

namespace kavro::platform {

class ProcfsProcessTable final : public ProcessTable {
  public:
    std::optional<std::vector<int32_t>> processIDs() const override;
    std::optional<ProcessInfo> process(int32_t pid) const override;
    bool isAlive(int32_t pid) const override;
    bool signal(int32_t pid, int signalNumber, const std::string& executableName) const override;
    bool activate(int32_t pid) const override;
};

// "/usr/bin/kavro (deleted)" -> "/usr/bin/kavro": a replaced binary keeps its name.
std::string executablePathWithoutDeletedMark(std::string path);

}  // namespace kavro::platform
