#include "platform/linux/system/WatcherThread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <cstdint>

namespace kavro::platform {

WatcherThread::WatcherThread() : wakeFD_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WatcherThread::~WatcherThread() {
    stop();
}

void WatcherThread::start(const char* name, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([name, body = std::move(body)] {
        pthread_setname_np(pthread_self(), name);
        body();
    });
}

void WatcherThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

bool WatcherThread::isStopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool WatcherThread::isRunning() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable() && !stopping_;
}

void WatcherThread::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFD_.get(), &one, sizeof one);
}

void WatcherThread::wait(int fd, short events, int timeoutMs) {
    pollfd fds[2] = {{wakeFD_.get(), POLLIN, 0}, {fd, events, 0}};
    if (::poll(fds, fd >= 0 ? 2 : 1, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] auto drained = ::read(wakeFD_.get(), &count, sizeof count);
    }
}

}  // namespace kavro::platform
