// The login-window roles: "--loginwindow-helper" (checks the graphics, wins
// the owner election and runs the login-window pipeline, or leaves) and
// "--loginwindow-graphics-owner" / "--loginwindow-graphics-probe" (waits in
// standby until it can win the same election). Both run as root from the
// machine's service manager and first wait for the display manager's login
// screen: the greeter session at the console, whose X display and authority
// they then use. Each returns only when the run loop does.
#pragma once

#include <memory>

#include "platform/PlatformServices.h"
#include "services/loginwindow/LoginWindowHelperController.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

class RunLoop;

int runLoginWindowHelper(RunLoop& mainLoop, const platform::PlatformServices& platform);
int runLoginWindowGraphicsOwner(RunLoop& mainLoop, const platform::PlatformServices& platform);

// The controller on the system's services, its composition root in mode "loginwindow-helper".
std::shared_ptr<LoginWindowHelperController> makeLoginWindowHelperController(
    const OptionalStartupConfiguration& configuration, const platform::PlatformServices& platform);

}  // namespace kavro
