// The headless desktop application (KAVRO_HEADLESS=1): the composition root
// in mode "ui", started at once, no window; SIGUSR1 presses the main button.
#pragma once

#include <memory>

#include "startup/ProcessEntry.h"

namespace kavro {

std::unique_ptr<DesktopApplication> makeDesktopApplication();

}  // namespace kavro
