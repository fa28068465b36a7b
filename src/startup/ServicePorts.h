// The three TCP service ports that change owner between the login-window
// helper and the desktop application: a bind probe on the link addresses, an
// asynchronous wait until they stay free, and a log line naming their holders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "base/ProcessRunner.h"

namespace kavro {

struct ServicePortReleaseResult {
    bool released = false;
    std::vector<uint16_t> occupiedPorts;
    int64_t elapsedMilliseconds = 0;
    bool timedOut = false;

    bool operator==(const ServicePortReleaseResult&) const = default;
};

// The IPv4 addresses (network byte order) of up, non-loopback interfaces in 10.*, without duplicates.
std::vector<uint32_t> linkIPv4Addresses();
// The service ports that cannot be bound with SO_REUSEADDR on every link
// address (the wildcard address when there is none), in port order.
std::vector<uint16_t> occupiedServicePorts();

// "5000,5003"; none when there are no ports.
std::string portListText(const std::vector<uint16_t>& ports, const std::string& none);

using ServicePortProbe = std::function<std::vector<uint16_t>()>;

// Probes until `requiredFreeSamples` probes in a row find every port free or
// the time is up, pausing at least 0.02 s between probes without blocking the
// executor; the completion runs on the executor.
void waitForServicePortRelease(int requiredFreeSamples, double timeoutSeconds, double pollIntervalSeconds,
                               std::function<void(const ServicePortReleaseResult&)> completion,
                               std::shared_ptr<Executor> executor = mainExecutorPtr(),
                               ServicePortProbe probe = occupiedServicePorts);

// Runs lsof on the service ports and logs what holds them; blocks until it ends.
void portOwnerDiagnostic(const std::string& reason,
                         const std::vector<std::string>& toolCandidates = lsofLocations);

}  // namespace kavro
