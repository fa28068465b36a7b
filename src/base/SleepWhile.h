// Waiting on a thread that a loop owns: it must notice a stop within one step.
#pragma once

#include <functional>

namespace kavro {

// Blocks in steps of stepSeconds until seconds have passed on the system
// clock or keepWaiting() turns false; true when the time ran out with
// keepWaiting() still true.
bool sleepWhile(double seconds, double stepSeconds, const std::function<bool()>& keepWaiting);

}  // namespace kavro
