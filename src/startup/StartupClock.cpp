#include "startup/StartupClock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <mutex>

namespace kavro {

namespace {

std::mutex mutex;
const Clock* clockOverride = nullptr;
std::function<void(double)> sleepOverride;

void sleepReally(double seconds) {
    if (!(seconds > 0)) return;
    timespec remaining{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

const Clock& startupClock() {
    std::lock_guard lock(mutex);
    return clockOverride ? *clockOverride : systemClock();
}

void sleepForStartup(double seconds) {
    std::function<void(double)> sleep;
    {
        std::lock_guard lock(mutex);
        sleep = sleepOverride;
    }
    if (sleep) {
        sleep(seconds);
    } else {
        sleepReally(seconds);
    }
}

namespace startup_testing {
void setClock(const Clock* clock, std::function<void(double)> sleep) {
    std::lock_guard lock(mutex);
    clockOverride = clock;
    sleepOverride = clock ? std::move(sleep) : nullptr;
}
}  // namespace startup_testing

}  // namespace kavro
