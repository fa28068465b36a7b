// The Linux implementations of every platform service, built together once by
// a process's entry: X11 and XRandR for the screen, libx264 and libavcodec
// for H.264, systemd-logind and the session bus for the desktop, procfs and
// the password database for processes and users. The adapters that have
// something to tell the log (the desktop portal, PipeWire) tell `reporter`.
#pragma once

#include <memory>

#include "platform/PlatformReporter.h"
#include "platform/PlatformServices.h"

namespace kavro::platform {

PlatformServices makeLinuxPlatformServices(std::shared_ptr<PlatformReporter> reporter = nullptr);

}  // namespace kavro::platform
