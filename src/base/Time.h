// Time texts and the reference-date numbers stored in start-up records.
#pragma once

#include <string>

#include "base/Clock.h"

namespace kavro {

// 2026-08-25T10:11:12.345Z
std::string iso8601WithMilliseconds(WallTime time);
// 2026-08-25T10:11:12Z
std::string iso8601Seconds(WallTime time);

// Seconds since 2001-01-01T00:00:00Z, as dates are kept in JSON records.
double secondsSinceReferenceDate(WallTime time);
WallTime fromSecondsSinceReferenceDate(double seconds);

}  // namespace kavro
