#include "base/Time.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kavro {

namespace {

constexpr int64_t referenceDateUnixSeconds = 978307200;

void splitTime(WallTime time, tm& parts, int& milliseconds) {
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    int64_t seconds = sinceEpoch / 1000;
    int64_t millis = sinceEpoch % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    time_t t = static_cast<time_t>(seconds);
    gmtime_r(&t, &parts);
    milliseconds = static_cast<int>(millis);
}

}  // namespace

std::string iso8601WithMilliseconds(WallTime time) {
    tm parts{};
    int millis = 0;
    splitTime(time, parts, millis);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return buffer;
}

std::string iso8601Seconds(WallTime time) {
    tm parts{};
    int millis = 0;
    splitTime(time, parts, millis);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

// Whole seconds and the fraction are converted apart, so that a stored number
// read back and written again keeps every digit.
double secondsSinceReferenceDate(WallTime time) {
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    int64_t whole = nanoseconds / 1000000000;
    int64_t fraction = nanoseconds % 1000000000;
    if (fraction < 0) {
        fraction += 1000000000;
        whole -= 1;
    }
    return static_cast<double>(whole - referenceDateUnixSeconds) + static_cast<double>(fraction) / 1e9;
}

WallTime fromSecondsSinceReferenceDate(double seconds) {
    // Stored numbers come from files: anything beyond the clock's range is held at its ends.
    constexpr double limit = 9.2e9 - static_cast<double>(referenceDateUnixSeconds);
    if (std::isnan(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -limit, limit);
    double whole = std::floor(seconds);
    auto fraction = std::chrono::nanoseconds(std::llround((seconds - whole) * 1e9));
    auto sinceEpoch = std::chrono::seconds(static_cast<int64_t>(whole) + referenceDateUnixSeconds) + fraction;
    return WallTime(std::chrono::duration_cast<WallTime::duration>(sinceEpoch));
}

}  // namespace kavro
