#include "platform/linux/systemd/LogindScreenLock.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <string>

#include "base/Clock.h"

namespace kavro::platform {

namespace {
constexpr double answerLifetimeSeconds = 0.1;
constexpr double busRetrySeconds = 5.0;

// The active session of seat0, else the caller's own.
std::string sessionToAsk() {
    if (auto active = mallocTextFrom([](char** text) { return sd_seat_get_active("seat0", text, nullptr); }))
        return *active;
    return mallocTextFrom([](char** text) { return sd_pid_get_session(0, text); }).value_or("");
}
}  // namespace

bool LogindScreenLockState::isScreenLocked() const {
    std::lock_guard lock(mutex_);
    const double now = systemClock().uptime();
    if (answerUptime_ >= 0 && now - answerUptime_ < answerLifetimeSeconds) return answer_;
    answer_ = query();
    answerUptime_ = now;
    return answer_;
}

bool LogindScreenLockState::query() const {
    const double now = systemClock().uptime();
    if (!bus_) {
        if (now < busRetryUptime_) return false;
        sd_bus* opened = nullptr;
        const int result = sd_bus_open_system(&opened);
        bus_.reset(opened);
        if (result < 0) {
            bus_.reset();
            busRetryUptime_ = now + busRetrySeconds;
            return false;
        }
    }
    const std::string session = sessionToAsk();
    if (session.empty()) return false;
    char* encoded = nullptr;
    const int encodeResult = sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &encoded);
    const MallocPtr<char> path(encoded);
    if (encodeResult < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const SdBusErrorRelease releaseError(&error);
    int locked = 0;
    const int result =
        sd_bus_get_property_trivial(bus_.get(), "org.freedesktop.login1", path.get(),
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    if (result < 0) {
        // A bus that went away is opened again later.
        if (!sd_bus_is_open(bus_.get())) {
            bus_.reset();
            busRetryUptime_ = now + busRetrySeconds;
        }
        return false;
    }
    return locked != 0;
}

}  // namespace kavro::platform
