#include "platform/linux/system/LinuxSocketCalls.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/ThreadPoolExecutor.h"

namespace kavro::platform {

namespace {

struct Watch {
    int fd = -1;
    uint64_t id = 0;
    std::shared_ptr<Executor> executor;
    Task handler;
    std::mutex mutex;
    bool cancelled = false;
};

// One thread waits on every watched descriptor. Each registration is one-shot
// and re-armed after its handler ran, so a handler never runs twice at once.
class ReadinessLoop {
  public:
    static ReadinessLoop& shared() {
        static ReadinessLoop* loop = new ReadinessLoop();  // lives as long as the process
        return *loop;
    }

    std::shared_ptr<Watch> add(int fd, std::shared_ptr<Executor> executor, Task handler) {
        auto watch = std::make_shared<Watch>();
        watch->fd = fd;
        watch->executor = std::move(executor);
        watch->handler = std::move(handler);
        {
            std::lock_guard lock(mutex_);
            watch->id = ++lastID_;
            watches_[watch->id] = watch;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = watch->id;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
            std::lock_guard lock(mutex_);
            watches_.erase(watch->id);
            watch->cancelled = true;
        }
        return watch;
    }

    void cancel(const std::shared_ptr<Watch>& watch) {
        std::lock_guard watchLock(watch->mutex);
        if (watch->cancelled) return;
        watch->cancelled = true;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch->fd, nullptr);
        std::lock_guard lock(mutex_);
        watches_.erase(watch->id);
    }

  private:
    ReadinessLoop() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        setCurrentThreadName("com.kavro.socket-events");
        epoll_event events[16];
        for (;;) {
            int count = epoll_wait(epollFd_, events, 16, -1);
            if (count < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < count; ++i) {
                std::shared_ptr<Watch> watch;
                {
                    std::lock_guard lock(mutex_);
                    auto found = watches_.find(events[i].data.u64);
                    if (found != watches_.end()) watch = found->second;
                }
                if (watch) watch->executor->post([this, watch] { serve(watch); });
            }
        }
    }

    void serve(const std::shared_ptr<Watch>& watch) {
        {
            std::lock_guard lock(watch->mutex);
            if (watch->cancelled) return;
        }
        watch->handler();
        std::lock_guard lock(watch->mutex);
        if (watch->cancelled) return;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = watch->id;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, watch->fd, &event);
    }

    int epollFd_;
    std::mutex mutex_;
    uint64_t lastID_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_;
};

class EpollReadSource final : public ReadSource {
  public:
    explicit EpollReadSource(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    ~EpollReadSource() override { cancel(); }
    void cancel() override { ReadinessLoop::shared().cancel(watch_); }

  private:
    std::shared_ptr<Watch> watch_;
};

}  // namespace

int bindSocketToInterface(int fd, uint32_t interfaceIndex) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(interfaceIndex, name) == nullptr) {
        errno = ENODEV;
        return -1;
    }
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name)));
}

int LinuxSocketCalls::openSocket(int type) {
    return ::socket(AF_INET, type | SOCK_CLOEXEC, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
}

int LinuxSocketCalls::setIntOption(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value);
}

int LinuxSocketCalls::bindToInterface(int fd, uint32_t interfaceIndex) {
    return bindSocketToInterface(fd, interfaceIndex);
}

int LinuxSocketCalls::bind(int fd, const sockaddr_in& address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int LinuxSocketCalls::listen(int fd, int backlog) {
    return ::listen(fd, backlog);
}

int LinuxSocketCalls::accept(int fd, sockaddr_in& peer) {
    socklen_t length = sizeof peer;
    return ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
}

int LinuxSocketCalls::statusFlags(int fd) {
    return fcntl(fd, F_GETFL, 0);
}

int LinuxSocketCalls::setStatusFlags(int fd, int flags) {
    return fcntl(fd, F_SETFL, flags);
}

int LinuxSocketCalls::localAddress(int fd, sockaddr_in& address) {
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
}

ssize_t LinuxSocketCalls::sendTo(int fd, const void* data, size_t size, const sockaddr_in& target) {
    return ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

ssize_t LinuxSocketCalls::receiveFrom(int fd, void* buffer, size_t capacity, sockaddr_in& source,
                                      uint32_t& arrivalInterfaceIndex) {
    iovec vector{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t result = ::recvmsg(fd, &message, MSG_TRUNC);
    arrivalInterfaceIndex = 0;
    if (result < 0) return result;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            arrivalInterfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
        }
    }
    return result;
}

int LinuxSocketCalls::shutdown(int fd, int how) {
    return ::shutdown(fd, how);
}

int LinuxSocketCalls::close(int fd) {
    return ::close(fd);
}

std::unique_ptr<ReadSource> LinuxSocketCalls::watchReadable(int fd, std::shared_ptr<Executor> executor,
                                                            Task handler) {
    return std::make_unique<EpollReadSource>(
        ReadinessLoop::shared().add(fd, std::move(executor), std::move(handler)));
}

}  // namespace kavro::platform
