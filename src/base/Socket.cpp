#include "base/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>

#include <cstring>

namespace kavro {

std::string socketErrorDescription(const std::string& operation, int32_t errorNumber) {
    return operation + " failed errno=" + std::to_string(errorNumber) + " " + std::strerror(errorNumber);
}

std::string ipv4String(in_addr address) {
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return buffer;
}

std::string ipv4String(uint32_t networkOrder) {
    in_addr address{};
    address.s_addr = networkOrder;
    return ipv4String(address);
}

std::optional<in_addr> parseIPv4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return address;
}

sockaddr_in ipv4SocketAddress(in_addr address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr = address;
    return result;
}

bool isLinkAddress(const std::string& text) {
    auto address = parseIPv4(text);
    return address && (ntohl(address->s_addr) >> 24) == 10;
}

bool setNonBlocking(int fd, bool enabled) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = enabled ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

void ignoreBrokenPipeSignal() {
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace kavro
