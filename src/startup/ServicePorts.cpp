#include "startup/ServicePorts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/CFree.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "model/LinkPorts.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr double minimumPollIntervalSeconds = 0.02;

bool canBind(uint32_t networkAddress, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return false;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = networkAddress;
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::vector<uint16_t> allServicePorts() {
    return std::vector<uint16_t>(ports::serviceHandoff.begin(), ports::serviceHandoff.end());
}

struct PortWait {
    int requiredFreeSamples;
    double timeoutSeconds;
    double pollIntervalSeconds;
    std::function<void(const ServicePortReleaseResult&)> completion;
    std::shared_ptr<Executor> executor;
    ServicePortProbe probe;
    double start = 0;
    std::vector<uint16_t> lastProbe = allServicePorts();
    int freeSamples = 0;

    void finish(bool released, bool timedOut) {
        double elapsed = executor->clock().uptime() - start;
        completion(ServicePortReleaseResult{released, released ? std::vector<uint16_t>{} : lastProbe,
                                            static_cast<int64_t>(std::trunc(elapsed * 1000.0)), timedOut});
    }

    static void step(const std::shared_ptr<PortWait>& wait) {
        if (wait->executor->clock().uptime() - wait->start >= wait->timeoutSeconds) {
            wait->finish(wait->lastProbe.empty(), true);
            return;
        }
        wait->lastProbe = wait->probe();
        if (wait->lastProbe.empty()) {
            if (++wait->freeSamples >= std::max(wait->requiredFreeSamples, 1)) {
                wait->finish(true, false);
                return;
            }
        } else {
            wait->freeSamples = 0;
        }
        wait->executor->postAfter(std::max(wait->pollIntervalSeconds, minimumPollIntervalSeconds),
                                  [wait] { step(wait); });
    }
};

}  // namespace

std::vector<uint32_t> linkIPv4Addresses() {
    std::vector<uint32_t> out;
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0 || !first) return out;
    const CHandle<ifaddrs, ::freeifaddrs> list(first);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
        uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(address) >> 24) != 10) continue;
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    return out;
}

std::string portListText(const std::vector<uint16_t>& ports, const std::string& none) {
    if (ports.empty()) return none;
    std::vector<std::string> parts;
    for (uint16_t port : ports) parts.push_back(std::to_string(port));
    return join(parts, ",");
}

std::vector<uint16_t> occupiedServicePorts() {
    std::vector<uint16_t> occupied;
    for (uint16_t port : ports::serviceHandoff) {
        auto addresses = linkIPv4Addresses();
        if (addresses.empty()) addresses.push_back(htonl(INADDR_ANY));
        for (uint32_t address : addresses) {
            if (!canBind(address, port)) {
                occupied.push_back(port);
                break;
            }
        }
    }
    return occupied;
}

void waitForServicePortRelease(int requiredFreeSamples, double timeoutSeconds, double pollIntervalSeconds,
                               std::function<void(const ServicePortReleaseResult&)> completion,
                               std::shared_ptr<Executor> executor, ServicePortProbe probe) {
    auto wait =
        std::make_shared<PortWait>(PortWait{requiredFreeSamples, timeoutSeconds, pollIntervalSeconds,
                                            std::move(completion), std::move(executor), std::move(probe)});
    wait->start = wait->executor->clock().uptime();
    // The first probe runs on the executor too, so the caller's work goes on before it.
    wait->executor->post([wait] { PortWait::step(wait); });
}

void portOwnerDiagnostic(const std::string& reason, const std::vector<std::string>& toolCandidates) {
    const auto tool = firstExecutable(toolCandidates);
    if (!tool) {
        logMessage("WARN", "STARTUP][PORTS",
                   "owner diagnostic unavailable reason=" + reason + " tool=lsof-missing");
        return;
    }
    ProcessOptions options;
    options.timeoutSeconds = 30.0;
    options.mergeStandardError = true;
    std::vector<std::string> arguments = {*tool, "-nP"};
    for (uint16_t port : ports::serviceHandoff) arguments.push_back("-iTCP:" + std::to_string(port));
    arguments.push_back("-sTCP:LISTEN");
    ProcessResult result = runProcess(arguments, options);
    if (!result.launched) {
        logMessage("WARN", "STARTUP][PORTS",
                   "owner diagnostic failed reason=" + reason + " error=" + std::strerror(result.spawnError));
        return;
    }
    std::string text = trimmed(sanitizedUTF8(result.standardOutput));
    std::string joined;
    for (char c : text) {
        if (c == '\n') {
            joined += " | ";
        } else {
            joined += c;
        }
    }
    if (joined.empty()) joined = "none";
    int status = result.exitStatus >= 0 ? result.exitStatus : 128 + result.terminationSignal;
    logMessage(
        "WARN", "STARTUP][PORTS",
        "owner diagnostic reason=" + reason + " status=" + std::to_string(status) + " result=" + joined);
}

}  // namespace kavro
