#include "base/Time.h"

#include <time.h>

#include <cstdio>

namespace kavro {

namespace {

constexpr double referenceDateUnixSeconds = 978307200.0;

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

double secondsSinceReferenceDate(WallTime time) {
    double unix = std::chrono::duration<double>(time.time_since_epoch()).count();
    return unix - referenceDateUnixSeconds;
}

WallTime fromSecondsSinceReferenceDate(double seconds) {
    auto unix = std::chrono::duration<double>(seconds + referenceDateUnixSeconds);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(unix));
}

}  // namespace kavro
