// A thread that waits on one descriptor of its owner's and can be stopped at
// once: stop() sets the flag and wakes a wait in progress through an eventfd,
// then joins. Starts once.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "base/UniqueFd.h"

namespace kavro::platform {

class WatcherThread {
  public:
    WatcherThread();
    ~WatcherThread();
    WatcherThread(const WatcherThread&) = delete;
    WatcherThread& operator=(const WatcherThread&) = delete;

    // Runs `body` on a thread named `name`; nothing after stop().
    void start(const char* name, std::function<void()> body);
    // Not from the thread itself.
    void stop();
    bool isStopping() const;
    bool isRunning() const;
    // On the thread: waits until `fd` (none when negative) is ready for `events`, wake() or stop()
    // is called, or the timeout (-1: none) passes.
    void wait(int fd, short events, int timeoutMs);
    void wake();

  private:
    UniqueFd wakeFD_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kavro::platform
