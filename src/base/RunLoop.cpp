#include "base/RunLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace kavro {

namespace {
thread_local char threadTag;
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Handled like the others; a handler may keep the loop running on it.
    sigaddset(&set, SIGUSR1);
    return set;
}
}  // namespace

void RunLoop::blockTerminationSignals() {
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

RunLoop::RunLoop() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t set = terminationSignals();
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

RunLoop::~RunLoop() {
    if (wakeFd_ >= 0) close(wakeFd_);
    if (signalFd_ >= 0) close(signalFd_);
}

void RunLoop::wakeUp() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

void RunLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        heap_.push(systemClock().uptime(), std::move(task));
    }
    wakeUp();
}

TimerHandle RunLoop::postAfter(double seconds, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        heap_.push(systemClock().uptime() + (seconds > 0 ? seconds : 0), std::move(task), cancelled);
    }
    wakeUp();
    return TimerHandle(cancelled);
}

bool RunLoop::isCurrent() const {
    return runningThread_ == &threadTag;
}

void RunLoop::setSignalHandler(std::function<bool(int)> handler) {
    std::lock_guard lock(mutex_);
    signalHandler_ = std::move(handler);
}

void RunLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quitRequested_ = true;
    }
    wakeUp();
}

int RunLoop::run() {
    runningThread_ = &threadTag;
    int endingSignal = 0;
    while (true) {
        double now = systemClock().uptime();
        std::optional<TaskHeap::Entry> entry;
        std::optional<double> nextDue;
        {
            std::lock_guard lock(mutex_);
            if (quitRequested_) {
                quitRequested_ = false;
                break;
            }
            entry = heap_.popDue(now);
            if (!entry) nextDue = heap_.nextDue();
        }
        if (entry) {
            if (TaskHeap::isLive(*entry)) entry->task();
            continue;
        }
        int timeoutMs = -1;
        if (nextDue) timeoutMs = static_cast<int>(std::ceil((*nextDue - now) * 1000.0));
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        int ready = poll(fds, signalFd_ >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = read(wakeFd_, &count, sizeof count);
            (void)ignored;
        }
        if (signalFd_ >= 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info{};
            if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                std::function<bool(int)> handler;
                {
                    std::lock_guard lock(mutex_);
                    handler = signalHandler_;
                }
                int signo = static_cast<int>(info.ssi_signo);
                bool keepRunning = handler ? handler(signo) : false;
                if (!keepRunning) {
                    endingSignal = signo;
                    break;
                }
            }
        }
    }
    runningThread_ = nullptr;
    return endingSignal;
}

}  // namespace kavro
