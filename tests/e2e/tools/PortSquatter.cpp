// Another account's program that holds a link port before Kavro does: it
// listens on the address and port given (as the first two arguments) and
// writes "SQUATTER LISTENING pid=N", then reports every connection
// ("SQUATTER ACCEPTED from=<address>"), every 24-byte input record read
// ("SQUATTER RECORD type=<t>"; a hello is acknowledged as an input server
// would, so a controller's client goes on to send) and every end of one
// ("SQUATTER CLOSED from=<address> bytes=<n>"). It ends when its standard
// input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/Socket.h"
#include "wire/InputPacketStreamFramer.h"

namespace {

using namespace kavro;

void say(const std::string& line) {
    std::printf("SQUATTER %s\n", line.c_str());
    std::fflush(stdout);
}

struct Client {
    std::string address;
    Bytes pending;
    size_t total = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <address> <port>\n", argv[0]);
        return 2;
    }
    ignoreBrokenPipeSignal();
    const auto address = parseIPv4(argv[1]);
    const int port = std::atoi(argv[2]);
    if (!address || port <= 0 || port > 0xFFFF) return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = ipv4SocketAddress(*address, static_cast<uint16_t>(port));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 16) != 0) {
        say(std::string("FAILED errno=") + std::to_string(errno));
        return 1;
    }
    say("LISTENING pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid()));

    std::map<int, Client> clients;
    for (;;) {
        std::vector<pollfd> entries = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const auto& [fd, client] : clients) entries.push_back({fd, POLLIN, 0});
        if (::poll(entries.data(), entries.size(), -1) < 0) continue;
        if (entries[0].revents) {
            char discard[256];
            if (::read(STDIN_FILENO, discard, sizeof discard) <= 0) break;
        }
        if (entries[1].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients[fd].address = ipv4String(peer.sin_addr);
                say("ACCEPTED from=" + clients[fd].address);
            }
        }
        for (size_t i = 2; i < entries.size(); ++i) {
            if (!entries[i].revents) continue;
            const int fd = entries[i].fd;
            Client& client = clients[fd];
            uint8_t buffer[65536];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                say("CLOSED from=" + client.address + " bytes=" + std::to_string(client.total));
                ::close(fd);
                clients.erase(fd);
                continue;
            }
            client.total += static_cast<size_t>(count);
            client.pending.insert(client.pending.end(), buffer, buffer + count);
            while (client.pending.size() >= inputPacketLength) {
                const Bytes record(client.pending.begin(), client.pending.begin() + inputPacketLength);
                client.pending.erase(client.pending.begin(), client.pending.begin() + inputPacketLength);
                try {
                    const InputPacket packet = decodeInputPacket(record);
                    say("RECORD type=" + std::to_string(packet.rawType));
                    if (packet.rawType == static_cast<uint32_t>(InputPacketType::hello)) {
                        const Bytes ack = encodeInputPacket(
                            InputPacket{packet.rawType, inputHelloAckTag, 0, packet.data1, 1});
                        (void)sendAll(fd, ack.data(), ack.size());
                    }
                } catch (...) {
                    say("RECORD type=undecodable");
                }
            }
        }
    }
    return 0;
}
