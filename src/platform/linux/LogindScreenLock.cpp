#include "platform/linux/LogindScreenLock.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <string>

#include "base/Clock.h"

namespace kavro::platform {

namespace {
constexpr double answerLifetimeSeconds = 0.1;
constexpr double busRetrySeconds = 5.0;

// The active session of seat0, else the caller's own.
std::string sessionToAsk() {
    char* session = nullptr;
    std::string id;
    if (sd_seat_get_active("seat0", &session, nullptr) >= 0 && session) {
        id = session;
    } else if (sd_pid_get_session(0, &session) >= 0 && session) {
        id = session;
    }
    std::free(session);
    return id;
}
}  // namespace

LogindScreenLockState::~LogindScreenLockState() {
    if (bus_) sd_bus_flush_close_unref(bus_);
}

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
        if (sd_bus_open_system(&bus_) < 0) {
            bus_ = nullptr;
            busRetryUptime_ = now + busRetrySeconds;
            return false;
        }
    }
    const std::string session = sessionToAsk();
    if (session.empty()) return false;
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    const int result =
        sd_bus_get_property_trivial(bus_, "org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                                    "LockedHint", &error, 'b', &locked);
    sd_bus_error_free(&error);
    std::free(path);
    if (result < 0) {
        // A bus that went away is opened again later.
        if (!sd_bus_is_open(bus_)) {
            sd_bus_flush_close_unref(bus_);
            bus_ = nullptr;
            busRetryUptime_ = now + busRetrySeconds;
        }
        return false;
    }
    return locked != 0;
}

}  // namespace kavro::platform
