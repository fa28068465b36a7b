#include "support/fakes/FakeSocketCalls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Socket.h"

namespace kavro::test {

namespace {

sockaddr_in addressOf(const std::string& ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = parseIPv4(ip).value_or(in_addr{});
    return address;
}

class FakeReadSource final : public platform::ReadSource {
  public:
    explicit FakeReadSource(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    ~FakeReadSource() override { cancel(); }
    void cancel() override { *cancelled_ = true; }

  private:
    std::shared_ptr<bool> cancelled_;
};

FakeSocketCalls::Call makeCall(std::string name, int fd, int type, int option = 0) {
    FakeSocketCalls::Call call;
    call.name = std::move(name);
    call.fd = fd;
    call.type = type;
    call.option = option;
    return call;
}

// A descriptor the fake did not make is one of the real stream ends a test
// handed to queueConnection: it only ever sees descriptor-level calls.
int notFake() {
    errno = EBADF;
    return -1;
}

}  // namespace

void FakeSocketCalls::setFailure(std::function<int(const Call&)> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

int FakeSocketCalls::fails(const Call& call) {
    if (!failure_) return 0;
    int error = failure_(call);
    if (error != 0) errno = error;
    return error;
}

void FakeSocketCalls::notify(int fd) {
    auto watch = watches_.find(fd);
    if (watch == watches_.end() || *watch->second.cancelled) return;
    auto cancelled = watch->second.cancelled;
    auto handler = watch->second.handler;
    watch->second.executor->post([cancelled, handler] {
        if (!*cancelled) handler();
    });
}

void FakeSocketCalls::deliverDatagram(uint16_t port, const std::string& payload, const std::string& source,
                                      uint32_t arrivalInterfaceIndex, uint16_t sourcePort) {
    std::lock_guard lock(mutex_);
    for (auto& [fd, socket] : fakes_) {
        if (socket.type != SOCK_DGRAM || socket.boundPort != port) continue;
        datagrams_[fd].push_back({payload, addressOf(source, sourcePort), arrivalInterfaceIndex});
        notify(fd);
    }
}

void FakeSocketCalls::queueConnection(uint16_t port, int realFd, const std::string& source,
                                      uint16_t sourcePort) {
    std::lock_guard lock(mutex_);
    for (auto& [fd, socket] : fakes_) {
        if (socket.type != SOCK_STREAM || !socket.listening || socket.boundPort != port) continue;
        connections_[fd].push_back({realFd, addressOf(source, sourcePort)});
        notify(fd);
        return;
    }
}

std::vector<FakeSocketCalls::SentDatagram> FakeSocketCalls::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

void FakeSocketCalls::clearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

std::map<int, FakeSocketCalls::Socket> FakeSocketCalls::openSockets() {
    std::lock_guard lock(mutex_);
    return fakes_;
}

std::optional<FakeSocketCalls::Socket> FakeSocketCalls::socket(int fd) {
    std::lock_guard lock(mutex_);
    auto found = fakes_.find(fd);
    if (found == fakes_.end()) return std::nullopt;
    return found->second;
}

std::optional<int> FakeSocketCalls::socketBoundTo(int type, uint16_t port) {
    std::lock_guard lock(mutex_);
    for (const auto& [fd, socket] : fakes_) {
        if (socket.type == type && socket.boundPort == port) return fd;
    }
    return std::nullopt;
}

int FakeSocketCalls::openSocket(int type) {
    std::lock_guard lock(mutex_);
    if (fails(makeCall("socket", -1, type))) return -1;
    const int fd = nextFd_++;
    fakes_[fd].type = type;
    return fd;
}

int FakeSocketCalls::setIntOption(int fd, int level, int option, int value) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return ::setsockopt(fd, level, option, &value, sizeof value);
    if (fails(makeCall("setsockopt", fd, fakes_[fd].type, option))) return -1;
    fakes_[fd].options[{level, option}] = value;
    return 0;
}

int FakeSocketCalls::bindToInterface(int fd, uint32_t interfaceIndex) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return notFake();
    if (fails(makeCall("bindToInterface", fd, fakes_[fd].type))) return -1;
    fakes_[fd].boundInterface = interfaceIndex;
    return 0;
}

int FakeSocketCalls::bind(int fd, const sockaddr_in& address) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return notFake();
    Call call = makeCall("bind", fd, fakes_[fd].type);
    call.address = ipv4String(address.sin_addr);
    call.port = ntohs(address.sin_port);
    if (fails(call)) return -1;
    auto& socket = fakes_[fd];
    socket.boundAddress = call.address;
    socket.boundPort = call.port == 0 ? ephemeralPort : call.port;
    return 0;
}

int FakeSocketCalls::listen(int fd, int backlog) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return notFake();
    if (fails(makeCall("listen", fd, fakes_[fd].type))) return -1;
    fakes_[fd].listening = true;
    return 0;
}

int FakeSocketCalls::accept(int fd, sockaddr_in& peer) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return notFake();
    auto& queue = connections_[fd];
    if (queue.empty()) {
        errno = EAGAIN;
        return -1;
    }
    auto connection = queue.front();
    queue.pop_front();
    peer = connection.source;
    return connection.fd;
}

int FakeSocketCalls::statusFlags(int fd) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return ::fcntl(fd, F_GETFL, 0);
    return fakes_[fd].flags;
}

int FakeSocketCalls::setStatusFlags(int fd, int flags) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return ::fcntl(fd, F_SETFL, flags);
    if (fails(makeCall("fcntl", fd, fakes_[fd].type))) return -1;
    fakes_[fd].flags = flags;
    return 0;
}

int FakeSocketCalls::localAddress(int fd, sockaddr_in& address) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return notFake();
    const auto& socket = fakes_[fd];
    address = addressOf(socket.boundAddress.value_or("0.0.0.0"), socket.boundPort);
    return 0;
}

ssize_t FakeSocketCalls::sendTo(int fd, const void* data, size_t size, const sockaddr_in& target) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return notFake();
    Call call = makeCall("sendto", fd, fakes_[fd].type);
    call.address = ipv4String(target.sin_addr);
    call.port = ntohs(target.sin_port);
    if (fails(call)) return -1;
    sent_.push_back({fd, call.address, call.port, std::string(static_cast<const char*>(data), size)});
    return static_cast<ssize_t>(size);
}

ssize_t FakeSocketCalls::receiveFrom(int fd, void* buffer, size_t capacity, sockaddr_in& source,
                                     uint32_t& arrivalInterfaceIndex) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return notFake();
    auto& queue = datagrams_[fd];
    if (queue.empty()) {
        errno = EAGAIN;
        return -1;
    }
    auto datagram = queue.front();
    queue.pop_front();
    std::memcpy(buffer, datagram.payload.data(), std::min(capacity, datagram.payload.size()));
    source = datagram.source;
    arrivalInterfaceIndex = datagram.arrivalIndex;
    return static_cast<ssize_t>(datagram.payload.size());
}

int FakeSocketCalls::shutdown(int fd, int how) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return ::shutdown(fd, how);
    fakes_[fd].shutDown = true;
    return 0;
}

int FakeSocketCalls::close(int fd) {
    std::lock_guard lock(mutex_);
    if (!isFake(fd)) return ::close(fd);
    fakes_.erase(fd);
    datagrams_.erase(fd);
    connections_.erase(fd);
    if (auto watch = watches_.find(fd); watch != watches_.end()) {
        *watch->second.cancelled = true;
        watches_.erase(watch);
    }
    return 0;
}

std::unique_ptr<platform::ReadSource> FakeSocketCalls::watchReadable(int fd,
                                                                     std::shared_ptr<Executor> executor,
                                                                     Task handler) {
    std::lock_guard lock(mutex_);
    auto cancelled = std::make_shared<bool>(false);
    watches_[fd] = {std::move(executor), std::move(handler), cancelled};
    return std::make_unique<FakeReadSource>(cancelled);
}

}  // namespace kavro::test
