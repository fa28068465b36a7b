// The headless desktop application (KAVRO_HEADLESS=1): the composition root
// in mode "ui", started at once, no window; SIGUSR1 presses the main button.
// Where the desktop grants the screen in a dialog of its own, it is asked at start.
#pragma once

#include <memory>

#include "session/USBServerBridge.h"
#include "startup/ProcessEntry.h"

namespace kavro {

// usbServerBridge: the client of the root USB link service (none: its calls are skipped).
std::unique_ptr<DesktopApplication> makeDesktopApplication(
    const platform::PlatformServices& platform, std::shared_ptr<USBServerBridge> usbServerBridge = nullptr);

}  // namespace kavro
