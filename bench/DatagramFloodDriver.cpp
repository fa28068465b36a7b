// A driver, not a test: floods the discovery ports of a running discovery
// service with junk datagrams from the peer end of a namespace link for a
// fixed time, and reports this process's resident memory before the flood,
// right after it, once the logger has written everything queued, and at its
// peak, with what reached the log. Needs root (it creates network namespaces).
//   kavro_datagram_flood_driver [seconds=15]         (standard output is the logger's: send it
//   kavro_datagram_flood_driver logger [seconds=15]   to /dev/null, or to a slow reader)
// The second form floods the logger alone, from four threads.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Socket.h"
#include "base/SynchronousTask.h"
#include "base/UniqueFd.h"
#include "discovery/ControlListenerReadyAddress.h"
#include "discovery/DiscoveryService.h"
#include "model/LinkPorts.h"
#include "runtime/Logger.h"
#include "support/TemporaryDirectory.h"
#include "support/net/NetworkNamespace.h"

using namespace kavro;

namespace {

// "VmRSS" or "VmHWM" of /proc/self/status, in KiB.
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

}  // namespace

// The logger alone: four threads write discovery-sized warnings as fast as they
// can, as a flood of lines that no rate limit catches would.
int floodLogger(double seconds) {
    test::TemporaryDirectory logs;
    configureLogDestinations(logs.file("kavro-mac.log"), logs.file("fallback/kavro-mac.log"));
    std::atomic<uint64_t> loggedLines{0};
    std::atomic<uint64_t> droppedLines{0};
    logging::setLineObserver([&](const std::string& line) {
        loggedLines += 1;
        const auto at = line.find(" log_dropped=");
        if (at != std::string::npos) droppedLines += std::strtoull(line.c_str() + at + 13, nullptr, 10);
    });
    flushLogQueue();
    const long before = statusKiB("VmRSS");
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> writers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            const std::string text(1200, 'x');
            while (std::chrono::steady_clock::now() < end && calls < 50'000'000) {
                logMessage("WARN", "DISCOVERY",
                           "ignored malformed packet from=10.77.0.2 bytes=1400 text=" + text);
                calls += 1;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const long after = statusKiB("VmRSS");
    flushLogQueue();
    const long settled = statusKiB("VmRSS");
    logMessage("WARN", "DISCOVERY", "after the flood");
    flushLogQueue();
    std::fprintf(stderr,
                 "logger flood seconds=%.1f calls=%llu written=%llu dropped=%llu\n"
                 "rss_mib before=%.1f after_flood=%.1f after_log_flush=%.1f peak=%.1f\n",
                 seconds, static_cast<unsigned long long>(calls.load()),
                 static_cast<unsigned long long>(loggedLines.load()),
                 static_cast<unsigned long long>(droppedLines.load()), mib(before), mib(after), mib(settled),
                 mib(statusKiB("VmHWM")));
    logging::setLineObserver(nullptr);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "logger")
        return floodLogger(argc > 2 ? std::atof(argv[2]) : 15.0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 15.0;
    ignoreBrokenPipeSignal();
    std::string reason;
    auto netns = test::NetworkNamespacePair::create(reason);
    if (!netns) {
        std::fprintf(stderr, "skipped: %s\n", reason.c_str());
        return 0;
    }
    if (!netns->enterLocal()) {
        std::fprintf(stderr, "cannot enter the local namespace\n");
        return 1;
    }
    test::TemporaryDirectory logs;
    configureLogDestinations(logs.file("kavro-mac.log"), logs.file("fallback/kavro-mac.log"));
    std::atomic<uint64_t> loggedLines{0};
    std::atomic<uint64_t> loggedBytes{0};
    logging::setLineObserver([&](const std::string& line) {
        loggedLines += 1;
        loggedBytes += line.size();
    });

    setControlListenerReadyAddress(test::NetworkNamespacePair::localAddress);
    const PeerIdentity identity{"ROVU-FLOOD-DRIVER", "Flood", "1", true};
    auto service = DiscoveryService::create(
        identity, [](const DiscoveryServiceState&) {},
        [](const DiscoveryControlMessage&, const std::string&) {});
    service->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    flushLogQueue();
    const long before = statusKiB("VmRSS");

    std::atomic<uint64_t> sent{0};
    std::thread flooder = netns->startInPeer([&] {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in targets[2] = {
            ipv4SocketAddress(*parseIPv4(test::NetworkNamespacePair::localAddress), ports::discoveryPrimary),
            ipv4SocketAddress(*parseIPv4(test::NetworkNamespacePair::localAddress), ports::discoveryLegacy)};
        // Not UTF-8 and over a kilobyte: the largest warning per datagram.
        std::string junk(1400, '\xff');
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        constexpr uint64_t limit = 50'000'000;
        while (sent < limit && std::chrono::steady_clock::now() < end) {
            std::snprintf(junk.data(), 24, "junk %llu", static_cast<unsigned long long>(sent.load()));
            const auto& target = targets[sent % 2];
            if (::sendto(fd.get(), junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                         sizeof target) > 0) {
                sent += 1;
            }
        }
    });
    flooder.join();
    const long after = statusKiB("VmRSS");
    const uint64_t linesAtEnd = loggedLines;
    flushLogQueue();
    const long settled = statusKiB("VmRSS");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long later = statusKiB("VmRSS");
    DiscoveryService::Counters counters;
    runSynchronously(*service->queue(), [&] { counters = service->counters(); });
    runSynchronously(*service->queue(), [&] { service->stop(); });
    flushLogQueue();

    std::fprintf(stderr,
                 "flood seconds=%.1f sent=%llu received=%llu\n"
                 "rss_mib before=%.1f after_flood=%.1f after_log_flush=%.1f after_2s=%.1f peak=%.1f\n"
                 "log lines=%llu (%llu written by the end of the flood) bytes=%.1f MiB\n",
                 seconds, static_cast<unsigned long long>(sent.load()),
                 static_cast<unsigned long long>(counters.receivedDatagramCount), mib(before), mib(after),
                 mib(settled), mib(later), mib(statusKiB("VmHWM")),
                 static_cast<unsigned long long>(loggedLines.load()),
                 static_cast<unsigned long long>(linesAtEnd),
                 static_cast<double>(loggedBytes.load()) / 1048576.0);
    logging::setLineObserver(nullptr);
    return 0;
}
