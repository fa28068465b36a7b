// The fixed link ports one side of a session listens on, checked before the
// peer is told that side is ready. A port another program holds ends the
// session with the port and its holder named: the peer's protocol fixes the
// numbers, so they cannot move. One held by a Kavro process of this user, or
// by the login-window helper while it hands the service ports over, is waited
// for as the channel's own retries wait. Ports not yet this process's own are
// looked at again every half second for their generation until they are.
// Main thread; its timers hold it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessTable.h"
#include "session/SessionChannel.h"
#include "session/SessionPipelineCoordinator.h"

namespace kavro {

struct LinkListener {
    ChannelKind kind = ChannelKind::video;
    platform::PortProtocol protocol = platform::PortProtocol::tcp;
    uint16_t port = 0;

    bool operator==(const LinkListener&) const = default;
};

// What a side listens on: the controller its video (TCP) and audio (UDP); the
// controlled side its input and, where the profile offers it, clipboard (TCP).
std::vector<LinkListener> linkListeners(SessionRole role, const ChannelPorts& ports,
                                        ControlledPipelineProfile profile);

enum class PortHolding { free, own, awaited, foreign };

// How the holder of `port` counts for the process `self`. A holder whose process
// cannot be seen counts as the login-window helper when it is root's, the port is
// one the helper hands over and such a helper runs.
PortHolding classifyPortHolder(const std::optional<platform::PortHolder>& holder,
                               const platform::ProcessInfo& self, uint16_t port, bool loginWindowHelperRuns);

// "port 5000 on the link is held by pid 1234 user nobody" ("pid unknown" when not visible).
std::string heldPortText(uint16_t port, const platform::PortHolder& holder);

class LinkPortGuard : public std::enable_shared_from_this<LinkPortGuard> {
  public:
    using ConflictHandler = std::function<void(SessionGeneration, const std::string& text)>;
    static constexpr double recheckSeconds = 0.5;

    // Without a process table nothing is ever held.
    static std::shared_ptr<LinkPortGuard> create(std::shared_ptr<const platform::ProcessTable> processes,
                                                 ConflictHandler conflictHandler);

    // Looks now and returns the text of a port another program holds (the
    // handler is not called for it). Otherwise ports not yet this process's
    // own are watched for the generation; a holder found foreign later goes to
    // the handler. Ends any earlier watch.
    std::optional<std::string> check(SessionGeneration generation, const std::string& localIPAddress,
                                     const std::vector<LinkListener>& listeners);
    void cancel() { ++watchSerial_; }

  private:
    LinkPortGuard(std::shared_ptr<const platform::ProcessTable> processes, ConflictHandler conflictHandler);

    struct Finding {
        bool settled = true;  // every port this process's own (or free of anything to wait for)
        std::optional<std::string> conflict;
    };
    Finding look(const std::string& localIPAddress, const std::vector<LinkListener>& listeners) const;
    void watch(uint64_t serial, SessionGeneration generation, std::string localIPAddress,
               std::vector<LinkListener> listeners);
    bool loginWindowHelperRuns() const;

    std::shared_ptr<const platform::ProcessTable> processes_;
    ConflictHandler conflictHandler_;
    uint64_t watchSerial_ = 0;
    // The login-window helper the last look found; 0 for none.
    mutable int32_t helperPID_ = 0;
};

}  // namespace kavro
