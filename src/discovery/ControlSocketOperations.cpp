#include "discovery/ControlSocketOperations.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/Socket.h"
#include "wire/DiscoveryControlMessage.h"

namespace kavro {

int64_t sendAll(std::string_view data, int descriptor) {
    size_t offset = 0;
    while (offset < data.size()) {
        const ssize_t written = ::send(descriptor, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (written > 0) {
            offset += static_cast<size_t>(written);
            continue;
        }
        if (written == 0) throw ControlSocketError::message("send returned zero");
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd entry{descriptor, POLLOUT, 0};
            const int ready = ::poll(&entry, 1, 350);
            if (ready > 0) continue;
            if (ready == 0) throw ControlSocketError::message("send timeout");
            throw ControlSocketError::system("poll(send)", errno);
        }
        throw ControlSocketError::system("send", error);
    }
    return static_cast<int64_t>(offset);
}

void setReceiveTimeout(int descriptor, int milliseconds, const std::string& operation) {
    if (!setSocketTimeout(descriptor, SO_RCVTIMEO, milliseconds))
        throw ControlSocketError::system(operation, errno);
}

std::string receiveUntilMarker(int descriptor, size_t chunkSize, size_t limit, const std::string& operation,
                               bool timeoutWithoutDataFails) {
    std::string received;
    std::string chunk(chunkSize, '\0');
    while (received.size() <= limit) {
        const ssize_t count =
            ::recv(descriptor, chunk.data(), std::min(chunk.size(), limit + 1 - received.size()), 0);
        if (count > 0) {
            received.append(chunk.data(), static_cast<size_t>(count));
            if (received.find(DiscoveryControlMessage::endMarker) != std::string::npos) break;
            continue;
        }
        if (count == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (received.empty() && timeoutWithoutDataFails)
                throw ControlSocketError::system(operation, error);
            break;
        }
        throw ControlSocketError::system(operation, error);
    }
    return received;
}

sockaddr_in makeIPv4SocketAddress(const std::string& address, uint16_t port) {
    auto parsed = parseIPv4(address);
    if (!parsed) throw ControlSocketError::message("invalid IPv4 address " + address);
    return ipv4SocketAddress(*parsed, port);
}

std::string socketAddressText(int descriptor, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int result = peer ? getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length)
                            : getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0 || address.sin_family != AF_INET) {
        return "unknown(errno=" + std::to_string(result != 0 ? errno : EAFNOSUPPORT) + ")";
    }
    return ipv4String(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace kavro
