// Socket calls without a network, for virtual-time tests. Descriptors it makes
// are numbers from 1000000 on; any other descriptor is a real stream end
// (from socketpair, handed out by accept), whose descriptor-level calls
// (options, flags, shutdown, close) go to the system and whose address-level
// calls fail with EBADF. Tests feed
// datagrams and connections in, read what was sent, and fail chosen calls.
// Read-source handlers are posted to their executor when input arrives.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SocketCalls.h"

namespace kavro::test {

class FakeSocketCalls final : public platform::SocketCalls {
  public:
    struct Call {
        std::string name;  // "socket", "setsockopt", "bindToInterface", "bind", "listen", "fcntl", "sendto"
        int fd = -1;
        int type = 0;         // socket
        int option = 0;       // setsockopt
        std::string address;  // bind, sendto
        uint16_t port = 0;    // bind, sendto
    };
    struct SentDatagram {
        int fd = -1;
        std::string target;
        uint16_t port = 0;
        std::string payload;
    };
    struct Socket {
        int type = 0;
        std::map<std::pair<int, int>, int> options;
        uint32_t boundInterface = 0;
        std::optional<std::string> boundAddress;
        uint16_t boundPort = 0;
        bool listening = false;
        int flags = 2;  // O_RDWR
        bool closed = false;
        bool shutDown = false;
    };

    // Returns the errno with which the call fails, or 0 to let it succeed.
    void setFailure(std::function<int(const Call&)> failure);

    // A datagram arriving at every open UDP socket bound to `port`.
    void deliverDatagram(uint16_t port, const std::string& payload, const std::string& source,
                         uint32_t arrivalInterfaceIndex, uint16_t sourcePort = 40000);
    // A connection waiting on the listening socket of `port`: accept hands out `realFd`.
    void queueConnection(uint16_t port, int realFd, const std::string& source, uint16_t sourcePort = 50000);

    std::vector<SentDatagram> sent();
    void clearSent();
    // The open fake sockets, by descriptor.
    std::map<int, Socket> openSockets();
    std::optional<Socket> socket(int fd);
    std::optional<int> socketBoundTo(int type, uint16_t port);
    // A transmit port the system would have picked.
    static constexpr uint16_t ephemeralPort = 51234;

    int openSocket(int type) override;
    int setIntOption(int fd, int level, int option, int value) override;
    int bindToInterface(int fd, uint32_t interfaceIndex) override;
    int bind(int fd, const sockaddr_in& address) override;
    int listen(int fd, int backlog) override;
    int accept(int fd, sockaddr_in& peer) override;
    int statusFlags(int fd) override;
    int setStatusFlags(int fd, int flags) override;
    int localAddress(int fd, sockaddr_in& address) override;
    ssize_t sendTo(int fd, const void* data, size_t size, const sockaddr_in& target) override;
    ssize_t receiveFrom(int fd, void* buffer, size_t capacity, sockaddr_in& source,
                        uint32_t& arrivalInterfaceIndex) override;
    int shutdown(int fd, int how) override;
    int close(int fd) override;
    std::unique_ptr<platform::ReadSource> watchReadable(int fd, std::shared_ptr<Executor> executor,
                                                        Task handler) override;

  private:
    struct Datagram {
        std::string payload;
        sockaddr_in source{};
        uint32_t arrivalIndex = 0;
    };
    struct Connection {
        int fd = -1;
        sockaddr_in source{};
    };
    struct WatchEntry {
        std::shared_ptr<Executor> executor;
        Task handler;
        std::shared_ptr<bool> cancelled;
    };

    bool isFake(int fd) const { return fakes_.count(fd) > 0; }
    int fails(const Call& call);
    void notify(int fd);

    std::mutex mutex_;
    int nextFd_ = 1000000;
    std::map<int, Socket> fakes_;
    std::map<int, std::deque<Datagram>> datagrams_;
    std::map<int, std::deque<Connection>> connections_;
    std::map<int, WatchEntry> watches_;
    std::vector<SentDatagram> sent_;
    std::function<int(const Call&)> failure_;
};

}  // namespace kavro::test
