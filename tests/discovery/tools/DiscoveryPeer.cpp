// A discovery peer for the namespace tests, run with `ip netns exec`:
//   peer    --netns N [--hostname H] [--no-control]: discovery and the control
//           channel wired as the composition root wires them; commands on
//           standard input ("send <verb> <ip>", "stop-discovery", "quit"),
//           events ("EVENT ...") and log lines ("LOG ...") on standard output.
//   connect --netns N --from IP --to IP [--port P] [--send TEXT] [--trickle-ms M]:
//           one TCP client; reports how the server ended the connection. With
//           --trickle-ms it writes one byte every M ms (of TEXT, then spaces)
//           until the server ends the connection or 10 s pass; with
//           --for-seconds S it connects again after each end until S pass.
//   datagram --netns N --from IP --to IP --port P --send TEXT: one UDP datagram.
//   capture --netns N --interface IF --seconds S [--until C]: counts outgoing
//           UDP datagrams to the discovery ports on one interface, until S
//           pass, C were counted or its standard input ends.
// Every mode first checks that it runs inside the named namespace and stops
// before opening any socket when it does not.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/FileSystem.h"
#include "base/RunLoop.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "discovery/ControlService.h"
#include "discovery/DiscoveryController.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "runtime/Logger.h"
#include "startup/LocalPeerIdentity.h"

using namespace kavro;

namespace {

std::mutex outputMutex;

void emit(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::string text = line + "\n";
    writeAllToDescriptor(STDOUT_FILENO, text);
}

std::map<std::string, std::string> options(int argc, char** argv, int first) {
    std::map<std::string, std::string> out;
    for (int i = first; i < argc; ++i) {
        std::string key = argv[i];
        if (!startsWith(key, "--")) continue;
        if (i + 1 < argc && !startsWith(argv[i + 1], "--")) {
            out[key] = argv[++i];
        } else {
            out[key] = "";
        }
    }
    return out;
}

bool insideNamespace(const std::string& name) {
    struct stat expected {};
    struct stat own {};
    if (name.empty() || stat(("/run/netns/" + name).c_str(), &expected) != 0) return false;
    if (stat("/proc/self/ns/net", &own) != 0) return false;
    return expected.st_ino == own.st_ino && expected.st_dev == own.st_dev;
}

std::optional<DiscoveryControlMessage> messageFor(const std::string& verb, const PeerIdentity& identity) {
    using M = DiscoveryControlMessage;
    if (verb == "ROVU_CONTROL_REQUEST") return M{M::ControlRequest{identity, {1920, 1080, 60, 20000000}}};
    if (verb == "ROVU_CONTROL_STOP") return M{M::ControlStop{identity}};
    if (verb == "ROVU_PING") return M{M::Ping{identity}};
    return std::nullopt;
}

int runPeer(const std::map<std::string, std::string>& args) {
    RunLoop::blockTerminationSignals();
    if (args.count("--hostname")) {
        const std::string& host = args.at("--hostname");
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(host.c_str(), host.size()) != 0) {
            emit("ERROR cannot set the host name");
            return 2;
        }
    }
    logging::setStandardOutputEnabled(false);
    logging::setLineObserver([](const std::string& line) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        emit("LOG " + text);
    });
    auto loop = std::make_shared<RunLoop>();
    setMainExecutor(loop);

    const platform::PlatformServices platform = platform::makeLinuxPlatformServices();
    const PeerIdentity identity = makeLocalPeerIdentity(*platform.hostNames, std::nullopt);
    emit("EVENT identity id=" + identity.id + " name=" + identity.name);
    auto store = std::make_shared<RuntimeStore>();
    std::vector<DiscoveredPeerSnapshot> shownPeers;
    Subscription subscription = store->snapshotChanged().subscribe([&](const RuntimeSnapshot& snapshot) {
        if (snapshot.discoveryInventory.peers == shownPeers) return;
        shownPeers = snapshot.discoveryInventory.peers;
        std::vector<std::string> listed;
        for (const auto& p : shownPeers) listed.push_back(p.id + "@" + p.ipAddress);
        emit("EVENT peers n=" + std::to_string(shownPeers.size()) + " [" + join(listed, ",") + "]");
    });

    // The session controller does not exist here: its handlers only report. Discovery and the
    // control channel share one peer admission, as the composition root wires them.
    auto admission = std::make_shared<LinkPeerAdmission>();
    ControlServiceDependencies controlDependencies;
    controlDependencies.peerAdmission = admission;
    controlDependencies.sockets = platform.sockets;
    auto control = ControlService::create(
        [](const IncomingControlEnvelope& envelope) {
            mainExecutor().post([envelope] {
                emit("EVENT control transport=tcp verb=" + std::string(envelope.message.verb()) +
                     " ip=" + envelope.sourceIPAddress);
            });
        },
        controlDependencies);
    DiscoveryServiceDependencies discoveryDependencies;
    discoveryDependencies.peerAdmission = admission;
    discoveryDependencies.interfaceProvider = platform.networkInterfaces;
    discoveryDependencies.sockets = platform.sockets;
    auto discovery = DiscoveryController::create(
        store, identity,
        [](const DiscoveryControlMessage& message, const std::string& source) {
            emit("EVENT control transport=udp-fallback verb=" + std::string(message.verb()) +
                 " ip=" + source);
        },
        [control](const std::optional<LocalNetworkInterfaceSnapshot>& interface) {
            control->updateLocalInterface(interface);
        },
        [](const DiscoveredPeerSnapshot& peer) {
            emit("EVENT lost id=" + peer.id + " ip=" + peer.ipAddress);
        },
        discoveryDependencies);
    if (!args.count("--no-control")) control->start();
    discovery->start();
    emit("EVENT started");

    std::thread([loop, control, discovery, identity] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const auto words = split(trimmed(line), ' ');
            if (words.empty()) continue;
            if (words[0] == "send" && words.size() == 3) {
                auto message = messageFor(words[1], identity);
                if (!message) continue;
                control->send(*message, words[2], true, [](const auto& result) {
                    if (const auto* sent = std::get_if<ControlService::SendResult>(&result)) {
                        emit("EVENT sent transport=" + rawString(sent->transport) +
                             " bytes=" + std::to_string(sent->bytes));
                    } else {
                        emit("EVENT send-failed error=" +
                             std::get<ControlSocketError>(result).localizedDescription());
                    }
                });
            } else if (words[0] == "stop-discovery") {
                loop->post([discovery] {
                    discovery->stop();
                    emit("EVENT discovery-stopped");
                });
            } else if (words[0] == "quit") {
                break;
            }
        }
        loop->quit();
    }).detach();

    loop->run();
    discovery->stop();
    control->stop();
    flushLogQueue();
    return 0;
}

int connectOnce(const std::map<std::string, std::string>& args) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = parseIPv4(args.at("--from")).value_or(in_addr{});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(args.count("--port") ? args.at("--port") : "5003")));
    to.sin_addr = parseIPv4(args.at("--to")).value_or(in_addr{});
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        emit("EVENT connect-failed errno=" + std::to_string(errno));
        ::close(fd);
        return 1;
    }
    emit("EVENT connected");
    const auto start = std::chrono::steady_clock::now();
    const std::string text = args.count("--send") ? args.at("--send") : std::string();
    if (args.count("--trickle-ms")) {
        const int interval = std::stoi(args.at("--trickle-ms"));
        for (size_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(10); ++i) {
            const char byte = i < text.size() ? text[i] : ' ';
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
            pollfd entry{fd, POLLIN, 0};
            // The server ending the connection shows as readable (end of stream or reset).
            if (::poll(&entry, 1, interval) > 0) break;
        }
    } else if (!text.empty()) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    size_t total = 0;
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) total += static_cast<size_t>(n);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    emit(std::string(n == 0 || errno == ECONNRESET ? "EVENT closed" : "EVENT still-open") +
         " bytes=" + std::to_string(total) + " after_ms=" + std::to_string(elapsed));
    ::close(fd);
    return 0;
}

// With --for-seconds the client connects again each time a connection ends, until the time is up.
int runConnect(const std::map<std::string, std::string>& args) {
    if (!args.count("--for-seconds")) return connectOnce(args);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(args.at("--for-seconds")));
    int connections = 0;
    while (std::chrono::steady_clock::now() < end && connections < 1000) {
        if (connectOnce(args) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connections += 1;
    }
    emit("EVENT done connections=" + std::to_string(connections));
    return 0;
}

int runDatagram(const std::map<std::string, std::string>& args) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in from = ipv4SocketAddress(parseIPv4(args.at("--from")).value_or(in_addr{}), 0);
    const sockaddr_in to = ipv4SocketAddress(parseIPv4(args.at("--to")).value_or(in_addr{}),
                                             static_cast<uint16_t>(std::stoi(args.at("--port"))));
    const std::string& text = args.at("--send");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(text.size())) {
        emit("EVENT datagram-failed errno=" + std::to_string(errno));
        return 1;
    }
    emit("EVENT datagram-sent bytes=" + std::to_string(text.size()));
    return 0;
}

int runCapture(const std::map<std::string, std::string>& args) {
    const std::string& name = args.at("--interface");
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    if (fd < 0 || address.sll_ifindex == 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        emit("ERROR cannot capture on " + name);
        return 2;
    }
    emit("EVENT capturing");
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(args.at("--seconds")));
    const int until = args.count("--until") ? std::stoi(args.at("--until")) : -1;
    int count = 0;
    while (std::chrono::steady_clock::now() < end && count != until) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(entries, 2, 100) <= 0) continue;
        char ignored[64];
        if (entries[1].revents && ::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) break;
        if (!entries[0].revents) continue;
        unsigned char frame[2048];
        sockaddr_ll source{};
        socklen_t length = sizeof source;
        ssize_t n = ::recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (n < static_cast<ssize_t>(sizeof(ether_header) + sizeof(iphdr) + sizeof(udphdr))) continue;
        if (source.sll_pkttype != PACKET_OUTGOING) continue;
        ether_header ethernet{};
        iphdr ip{};
        udphdr udp{};
        std::memcpy(&ethernet, frame, sizeof ethernet);
        std::memcpy(&ip, frame + sizeof ethernet, sizeof ip);
        if (ntohs(ethernet.ether_type) != ETHERTYPE_IP || ip.protocol != IPPROTO_UDP) continue;
        const size_t udpOffset = sizeof ethernet + ip.ihl * 4u;
        if (static_cast<size_t>(n) < udpOffset + sizeof udp) continue;
        std::memcpy(&udp, frame + udpOffset, sizeof udp);
        const uint16_t port = ntohs(udp.dest);
        if (port == 38999 || port == 58999) count += 1;
    }
    emit("EVENT captured count=" + std::to_string(count));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ignoreBrokenPipeSignal();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s peer|connect|datagram|capture --netns NAME ...\n", argv[0]);
        return 64;
    }
    const std::string mode = argv[1];
    const auto args = options(argc, argv, 2);
    const auto netns = args.find("--netns");
    if (netns == args.end() || !insideNamespace(netns->second)) {
        emit("ERROR not inside the network namespace " +
             (netns == args.end() ? std::string("-") : netns->second));
        return 3;
    }
    if (mode == "peer") return runPeer(args);
    if (mode == "connect" && args.count("--from") && args.count("--to")) return runConnect(args);
    if (mode == "capture" && args.count("--interface") && args.count("--seconds")) return runCapture(args);
    if (mode == "datagram" && args.count("--from") && args.count("--to") && args.count("--port") &&
        args.count("--send")) {
        return runDatagram(args);
    }
    std::fprintf(stderr, "unknown mode or missing arguments\n");
    return 64;
}
