#include "base/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "base/Text.h"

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

bool hasLinkPrefix(std::string_view text) {
    return text.starts_with("10.");
}

bool setNonBlocking(int fd, bool enabled) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = enabled ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

std::string socketEndpointDescription(int fd, bool peer) {
    if (fd < 0) return "-";
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? getpeername(fd, address, &length) : getsockname(fd, address, &length)) != 0) return "-";
    if (storage.ss_family != AF_INET) return "-";
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&storage);
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) return "-";
    return stringFromCCharTuple(text, sizeof text) + ":" + std::to_string(ntohs(ipv4->sin_port));
}

std::string stringFromCCharTuple(const char* buffer, size_t size) {
    return sanitizedUTF8(std::string_view(buffer, strnlen(buffer, size)));
}

bool setSocketTimeout(int fd, int option, int milliseconds) {
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

int sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EPIPE;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

void setIntSocketOption(int fd, int level, int option, int value) {
    (void)::setsockopt(fd, level, option, &value, sizeof value);
}

void shutdownAndClose(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    errno = saved;
}

void ignoreBrokenPipeSignal() {
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace kavro
