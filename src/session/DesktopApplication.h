// The desktop application as the process entry starts it: the composition
// root in mode "ui", started at once. Until the interface exists there is no
// window, and SIGUSR1 presses the main button.
#pragma once

#include <memory>

#include "session/USBServerBridge.h"
#include "startup/ProcessEntry.h"

namespace kavro {

// usbServerBridge: the client of the root USB link service (none: its calls are skipped).
std::unique_ptr<DesktopApplication> makeDesktopApplication(
    const platform::PlatformServices& platform, std::shared_ptr<USBServerBridge> usbServerBridge = nullptr);

}  // namespace kavro
