#include "session/LinkPortGuard.h"

#include <unistd.h>

#include <algorithm>

#include "base/Executor.h"
#include "model/LinkPorts.h"
#include "model/ProcessRoleOptions.h"

namespace kavro {

namespace {

bool hasArgument(const platform::ProcessInfo& process, const std::string& argument) {
    return std::find(process.arguments.begin(), process.arguments.end(), argument) != process.arguments.end();
}

bool isRootLoginWindowHelper(const std::optional<platform::ProcessInfo>& process) {
    return process && process->uid == 0 && hasArgument(*process, loginWindowHelperOption);
}

bool isHandoffPort(uint16_t port) {
    return std::find(ports::serviceHandoff.begin(), ports::serviceHandoff.end(), port) !=
           ports::serviceHandoff.end();
}

}  // namespace

std::vector<LinkListener> linkListeners(SessionRole role, const ChannelPorts& ports,
                                        ControlledPipelineProfile profile) {
    using platform::PortProtocol;
    switch (role) {
        case SessionRole::controller:
            return {{ChannelKind::video, PortProtocol::tcp, ports.video},
                    {ChannelKind::audio, PortProtocol::udp, ports.audio}};
        case SessionRole::controlled:
            if (profile == ControlledPipelineProfile::loginWindowMinimal)
                return {{ChannelKind::input, PortProtocol::tcp, ports.input}};
            return {{ChannelKind::input, PortProtocol::tcp, ports.input},
                    {ChannelKind::clipboard, PortProtocol::tcp, ports.clipboard}};
        case SessionRole::none:
            break;
    }
    return {};
}

PortHolding classifyPortHolder(const std::optional<platform::PortHolder>& holder,
                               const platform::ProcessInfo& self, uint16_t port, bool loginWindowHelperRuns) {
    if (!holder) return PortHolding::free;
    const auto& process = holder->process;
    if (process && process->pid == self.pid) return PortHolding::own;
    const bool kavro =
        process && !process->executablePath.empty() && process->executablePath == self.executablePath;
    if (kavro && holder->uid == self.uid) return PortHolding::awaited;
    if (isHandoffPort(port)) {
        if (kavro && hasArgument(*process, loginWindowHelperOption)) return PortHolding::awaited;
        if (!process && holder->uid == 0 && loginWindowHelperRuns) return PortHolding::awaited;
    }
    return PortHolding::foreign;
}

std::string heldPortText(uint16_t port, const platform::PortHolder& holder) {
    return "port " + std::to_string(port) + " on the link is held by pid " +
           (holder.process ? std::to_string(holder.process->pid) : std::string("unknown")) + " user " +
           holder.userName;
}

std::shared_ptr<LinkPortGuard> LinkPortGuard::create(std::shared_ptr<const platform::ProcessTable> processes,
                                                     ConflictHandler conflictHandler) {
    return std::shared_ptr<LinkPortGuard>(
        new LinkPortGuard(std::move(processes), std::move(conflictHandler)));
}

LinkPortGuard::LinkPortGuard(std::shared_ptr<const platform::ProcessTable> processes,
                             ConflictHandler conflictHandler)
    : processes_(std::move(processes)), conflictHandler_(std::move(conflictHandler)) {}

bool LinkPortGuard::loginWindowHelperRuns() const {
    // A hand-over is looked at every half second: the helper found last is asked about first, and
    // every process only when it is gone.
    if (helperPID_ != 0 && isRootLoginWindowHelper(processes_->process(helperPID_))) return true;
    helperPID_ = 0;
    const auto ids = processes_->processIDs();
    if (!ids) return false;
    for (const int32_t pid : *ids) {
        if (isRootLoginWindowHelper(processes_->process(pid))) {
            helperPID_ = pid;
            return true;
        }
    }
    return false;
}

LinkPortGuard::Finding LinkPortGuard::look(const std::string& localIPAddress,
                                           const std::vector<LinkListener>& listeners) const {
    Finding finding;
    if (!processes_) return finding;
    const int32_t pid = ::getpid();
    platform::ProcessInfo self = processes_->process(pid).value_or(platform::ProcessInfo{});
    self.pid = pid;
    for (const LinkListener& listener : listeners) {
        const auto holder = processes_->portHolder(listener.protocol, localIPAddress, listener.port);
        const bool helperMayHold =
            holder && !holder->process && holder->uid == 0 && isHandoffPort(listener.port);
        switch (classifyPortHolder(holder, self, listener.port, helperMayHold && loginWindowHelperRuns())) {
            case PortHolding::own:
                break;
            case PortHolding::free:
            case PortHolding::awaited:
                finding.settled = false;
                break;
            case PortHolding::foreign:
                finding.conflict = heldPortText(listener.port, *holder);
                return finding;
        }
    }
    return finding;
}

std::optional<std::string> LinkPortGuard::check(SessionGeneration generation,
                                                const std::string& localIPAddress,
                                                const std::vector<LinkListener>& listeners) {
    const uint64_t serial = ++watchSerial_;
    const Finding finding = look(localIPAddress, listeners);
    if (finding.conflict) return finding.conflict;
    if (!finding.settled) watch(serial, generation, localIPAddress, listeners);
    return std::nullopt;
}

void LinkPortGuard::watch(uint64_t serial, SessionGeneration generation, std::string localIPAddress,
                          std::vector<LinkListener> listeners) {
    std::weak_ptr<LinkPortGuard> weak = weak_from_this();
    mainExecutor().postAfter(recheckSeconds, [weak, serial, generation, localIPAddress, listeners] {
        auto self = weak.lock();
        if (!self || self->watchSerial_ != serial) return;
        const Finding finding = self->look(localIPAddress, listeners);
        if (finding.conflict) {
            ++self->watchSerial_;
            if (self->conflictHandler_) self->conflictHandler_(generation, *finding.conflict);
        } else if (!finding.settled) {
            self->watch(serial, generation, localIPAddress, listeners);
        }
    });
}

}  // namespace kavro
