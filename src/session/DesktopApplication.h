// The desktop application as the process entry starts it: the composition
// root in mode "ui", started at once. Until the interface exists there is no
// window, and SIGUSR1 presses the main button.
#pragma once

#include <memory>

#include "startup/ProcessEntry.h"

namespace kavro {

std::unique_ptr<DesktopApplication> makeDesktopApplication(const platform::PlatformServices& platform);

}  // namespace kavro
