// The machine's processes as the start-up logic needs them: who a process id
// names now (owner, executable, arguments), whether it still lives, a signal
// that is sent only while the id still names the expected executable, and who
// holds a network port.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::platform {

struct ProcessInfo {
    int32_t pid = 0;
    uint32_t uid = 0;  // real user id
    // Resolved path of the running executable; empty when the system does not tell this caller.
    std::string executablePath;
    std::vector<std::string> arguments;  // the program path first

    bool operator==(const ProcessInfo&) const = default;
};

enum class PortProtocol { tcp, udp };

// The socket that holds an IPv4 port: for TCP a listening socket, for UDP a bound
// one, on the address asked about or on any address (IPv6's included).
struct PortHolder {
    uint32_t uid = 0;      // the socket's owner
    std::string userName;  // from the password database; the number when it has none
    // The process that has the socket open; none when this caller cannot see it
    // (another user's process, read without privilege).
    std::optional<ProcessInfo> process;

    bool operator==(const PortHolder&) const = default;
};

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;
    // Every process id in the table; none when the table cannot be listed.
    virtual std::optional<std::vector<int32_t>> processIDs() const = 0;
    // None when no living process has the id.
    virtual std::optional<ProcessInfo> process(int32_t pid) const = 0;
    // The signal-0 probe: true when it succeeds or is refused for lack of
    // permission (the process belongs to another user). A process that has
    // exited but is not yet reaped is gone.
    virtual bool isAlive(int32_t pid) const = 0;
    // Sends the signal only while the id names a living process whose executable
    // file is called `executableName`; false when it did not send.
    virtual bool signal(int32_t pid, int signalNumber, const std::string& executableName) const = 0;
    // Brings the process's windows to the front; false when that is not possible.
    virtual bool activate(int32_t pid) const = 0;
    // Who holds the port on this IPv4 address in the caller's network namespace;
    // none when nothing does.
    virtual std::optional<PortHolder> portHolder(PortProtocol protocol, const std::string& ipv4Address,
                                                 uint16_t port) const = 0;
};

}  // namespace kavro::platform
