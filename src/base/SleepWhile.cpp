#include "base/SleepWhile.h"

#include <chrono>
#include <thread>

#include "base/Clock.h"

namespace kavro {

bool sleepWhile(double seconds, double stepSeconds, const std::function<bool()>& keepWaiting) {
    const double deadline = systemClock().uptime() + seconds;
    while (keepWaiting()) {
        if (systemClock().uptime() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(stepSeconds));
    }
    return false;
}

}  // namespace kavro
