#include "platform/linux/freedesktop/SdBusThread.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>

namespace kavro::platform {

namespace {

uint64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

int openSdBus(const SdBusThread::Options& options, SdBusHandle& bus) {
    bus.reset();
    sd_bus* opened = nullptr;
    if (options.address.empty()) {
        const int result = options.kind == SdBusThread::BusKind::system ? sd_bus_open_system(&opened)
                                                                        : sd_bus_open_user(&opened);
        bus.reset(opened);
        return result;
    }
    int result = sd_bus_new(&opened);
    if (result < 0) return result;
    // Never started when a step fails, so nothing is flushed on the way out.
    CHandle<sd_bus, sd_bus_unref> created(opened);
    if ((result = sd_bus_set_address(created.get(), options.address.c_str())) < 0 ||
        (result = sd_bus_set_bus_client(created.get(), 1)) < 0 ||
        (result = sd_bus_start(created.get())) < 0) {
        return result;
    }
    bus.reset(created.release());
    return 0;
}

std::string sdBusErrorText(const sd_bus_error& error, int result) {
    if (error.message && *error.message) return error.message;
    if (error.name && *error.name) return error.name;
    return std::strerror(result < 0 ? -result : result);
}

SdBusThread::SdBusThread(Options options, Setup setup)
    : options_(std::move(options)), setup_(std::move(setup)) {}

SdBusThread::~SdBusThread() {
    stop();
}

void SdBusThread::start() {
    {
        std::lock_guard lock(mutex_);
        if (accepting_ || thread_.isStopping()) return;
        accepting_ = true;
    }
    thread_.start("kavro.sd-bus", [this] { run(); });
}

void SdBusThread::stop() {
    thread_.stop();
    runPosted(nullptr, true);  // never started, or work posted while it ended
}

void SdBusThread::post(Work work) {
    {
        std::lock_guard lock(mutex_);
        if (accepting_) {
            posted_.push_back(std::move(work));
            work = nullptr;
        }
    }
    if (work) {
        work(nullptr);  // dropped: nobody serves the connection
        return;
    }
    thread_.wake();
}

bool SdBusThread::sync(Work work) {
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
    bool ran = false;
    post([&](sd_bus* bus) {
        if (bus) {
            work(bus);
            ran = true;
        }
        std::lock_guard lock(doneMutex);
        done = true;
        doneCondition.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneCondition.wait(lock, [&] { return done; });
    return ran;
}

bool SdBusThread::connect(SdBusHandle& bus) {
    if (openSdBus(options_, bus) < 0) return false;
    if (setup_ && !setup_(bus.get())) {
        bus.reset();
        return false;
    }
    return true;
}

void SdBusThread::runPosted(sd_bus* bus, bool close) {
    std::deque<Work> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
        if (close) accepting_ = false;
    }
    for (auto& item : work) item(bus);
}

void SdBusThread::run() {
    SdBusHandle bus;
    uint64_t nextConnectMicroseconds = 0;
    const auto reconnectMicroseconds = static_cast<uint64_t>(options_.reconnectSeconds * 1e6);
    while (!thread_.isStopping()) {
        if (!bus) {
            const uint64_t now = monotonicMicroseconds();
            if (now < nextConnectMicroseconds || !connect(bus)) {
                if (now >= nextConnectMicroseconds) nextConnectMicroseconds = now + reconnectMicroseconds;
                runPosted(nullptr);
                const uint64_t left = nextConnectMicroseconds - std::min(nextConnectMicroseconds, now);
                thread_.wait(-1, 0, static_cast<int>((left + 999) / 1000));
                continue;
            }
        }
        runPosted(bus.get());
        const int processed = sd_bus_process(bus.get(), nullptr);
        if (processed < 0) {
            // The bus went away: drop the connection and make it again later.
            bus.reset();
            nextConnectMicroseconds = monotonicMicroseconds() + reconnectMicroseconds;
            continue;
        }
        if (processed > 0) continue;
        int timeoutMs = -1;
        uint64_t deadline = 0;
        if (sd_bus_get_timeout(bus.get(), &deadline) > 0 && deadline != UINT64_MAX) {
            const uint64_t now = monotonicMicroseconds();
            timeoutMs = deadline <= now
                            ? 0
                            : static_cast<int>(std::min<uint64_t>((deadline - now + 999) / 1000, 60000));
        }
        const int events = sd_bus_get_events(bus.get());
        thread_.wait(sd_bus_get_fd(bus.get()), static_cast<short>(events < 0 ? 0 : events), timeoutMs);
    }
    runPosted(nullptr, true);
}

}  // namespace kavro::platform
