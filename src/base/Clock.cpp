#include "base/Clock.h"

#include <time.h>

namespace kavro {

namespace {

class SystemClock final : public Clock {
  public:
    double uptime() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    WallTime now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

// Never destroyed: queue threads (the logger's among them) may still read it while the process exits.
const Clock& systemClock() {
    // Never destroyed: queue threads that outlive main() (the logger's) still read it during exit.
    static const SystemClock* clock = new SystemClock();
    return *clock;
}

}  // namespace kavro
