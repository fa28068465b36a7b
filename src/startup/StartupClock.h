// The time the start-up records are stamped with and the blocking waits of the
// launch path. The system clock and a real sleep unless a test substitutes
// virtual time; the substitute's sleep must move its clock on.
#pragma once

#include <functional>

#include "base/Clock.h"

namespace kavro {

const Clock& startupClock();
void sleepForStartup(double seconds);

namespace startup_testing {
// Null restores the system clock and the real sleep.
void setClock(const Clock* clock, std::function<void(double seconds)> sleep);
}  // namespace startup_testing

}  // namespace kavro
