// The platform adapters' reports written as log lines: info, warning and error
// become the logger's INFO, WARN and ERROR, always written (a report is rare:
// a failure, a service going away or coming back, a negotiated format), and
// the rate-limited reports go through the logger's rate limiter. The process's
// entry hands it to the Linux adapters. Any thread.
#pragma once

#include <memory>

#include "platform/PlatformReporter.h"

namespace kavro {

std::shared_ptr<platform::PlatformReporter> makeLoggingPlatformReporter();

}  // namespace kavro
