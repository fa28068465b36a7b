#include "support/net/PeerInputSender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/Socket.h"
#include "wire/InputPacketStreamFramer.h"

namespace kavro::test {

PeerInputSender::PeerInputSender(NetworkNamespacePair& pair, uint16_t port, double timeoutSeconds) {
    pair.startInPeer([this, port, timeoutSeconds] {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
            const sockaddr_in to = ipv4SocketAddress(*parseIPv4(NetworkNamespacePair::localAddress), port);
            while (fd_ < 0 && std::chrono::steady_clock::now() < deadline) {
                fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                    ::close(fd_);
                    fd_ = -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        })
        .join();
}

PeerInputSender::~PeerInputSender() {
    if (fd_ >= 0) ::close(fd_);
}

bool PeerInputSender::send(const std::vector<InputPacket>& records) {
    for (const auto& record : records) {
        const Bytes bytes = encodeInputPacket(record);
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kavro::test
