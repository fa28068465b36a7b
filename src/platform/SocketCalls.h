// The socket system calls of the discovery sockets and the control listener,
// behind one seam so their logic runs against a fake on virtual time. Every
// call returns what the system call returns (-1 with errno set on failure).
// Read sources run their handler on an executor while the descriptor is
// readable, one run at a time; cancel() stops them for good and must come
// before the descriptor is closed. Thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "base/Executor.h"

namespace kavro::platform {

class ReadSource {
  public:
    virtual ~ReadSource() = default;
    // Idempotent; a handler run already queued does nothing afterwards.
    virtual void cancel() = 0;
};

class SocketCalls {
  public:
    virtual ~SocketCalls() = default;

    // An IPv4 socket of the given type (SOCK_DGRAM or SOCK_STREAM).
    virtual int openSocket(int type) = 0;
    virtual int setIntOption(int fd, int level, int option, int value) = 0;
    // Ties the socket's traffic to one interface (SO_BINDTODEVICE by index).
    virtual int bindToInterface(int fd, uint32_t interfaceIndex) = 0;
    virtual int bind(int fd, const sockaddr_in& address) = 0;
    virtual int listen(int fd, int backlog) = 0;
    virtual int accept(int fd, sockaddr_in& peer) = 0;
    virtual int statusFlags(int fd) = 0;
    virtual int setStatusFlags(int fd, int flags) = 0;
    virtual int localAddress(int fd, sockaddr_in& address) = 0;
    // One datagram, never raising SIGPIPE.
    virtual ssize_t sendTo(int fd, const void* data, size_t size, const sockaddr_in& target) = 0;
    // One datagram with its source and the index of the interface it arrived on
    // (0 when the system did not say; needs IP_PKTINFO on the socket). Returns the
    // datagram's whole length even when it did not fit (only `capacity` bytes are kept).
    virtual ssize_t receiveFrom(int fd, void* buffer, size_t capacity, sockaddr_in& source,
                                uint32_t& arrivalInterfaceIndex) = 0;
    virtual int shutdown(int fd, int how) = 0;
    virtual int close(int fd) = 0;

    virtual std::unique_ptr<ReadSource> watchReadable(int fd, std::shared_ptr<Executor> executor,
                                                      Task handler) = 0;
};

}  // namespace kavro::platform
