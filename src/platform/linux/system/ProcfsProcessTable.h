// The process table read from /proc. Signals go through a pidfd opened before
// the executable is checked, so a process id reused in between is never hit.
// Activation is asked of the running application itself through the given
// call (none: nothing can be activated). Port holders come from the kernel's
// socket tables (/proc/net/tcp, udp and their IPv6 twins) and the process whose
// descriptors name the socket's inode.
#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <vector>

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
    std::optional<PortHolder> portHolder(PortProtocol protocol, const std::string& ipv4Address,
                                         uint16_t port) const override;

  private:
    std::function<bool(int32_t)> activate_;
};

// One row of a /proc/net socket table.
struct ProcNetSocket {
    // The local address as the table prints it: one word for IPv4, four for IPv6
    // (each the kernel's 32-bit word, so IPv4's equals in_addr::s_addr).
    std::array<uint32_t, 4> address{};
    uint16_t port = 0;
    int state = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;

    bool operator==(const ProcNetSocket&) const = default;
};

// The rows of /proc/net/{tcp,udp} (ipv6 false) or {tcp6,udp6}; malformed rows are skipped.
std::vector<ProcNetSocket> parseProcNetSockets(std::string_view table, bool ipv6);

// "/usr/bin/kavro (deleted)" -> "/usr/bin/kavro": a replaced binary keeps its name.
std::string executablePathWithoutDeletedMark(std::string path);

}  // namespace kavro::platform
