// The socket calls on Linux: plain system calls (SO_BINDTODEVICE for the
// interface tie, MSG_NOSIGNAL on sends, IP_PKTINFO for the arriving interface)
// and read sources served by one process-wide epoll thread.
#pragma once

#include "platform/SocketCalls.h"

namespace kavro::platform {

class LinuxSocketCalls final : public SocketCalls {
  public:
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
    std::unique_ptr<ReadSource> watchReadable(int fd, std::shared_ptr<Executor> executor,
                                              Task handler) override;
};

// SO_BINDTODEVICE by interface index; -1 with errno (ENODEV for an unknown index) on failure.
int bindSocketToInterface(int fd, uint32_t interfaceIndex);

}  // namespace kavro::platform
