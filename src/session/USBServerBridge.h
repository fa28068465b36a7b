// What the desktop application asks of its client of the root USB link
// service: start it (with the launch-at-login wish), let it go, forward the
// wish, ask for a USB refresh, and follow its published status. The client
// itself belongs to the USB link service's layer, which installs it in the
// composition root; main thread only.
#pragma once

#include <string>

#include "base/Observable.h"
#include "model/ServiceStatus.h"

namespace kavro {

class USBServerBridge {
  public:
    virtual ~USBServerBridge() = default;
    virtual void start(bool launchAtLogin) = 0;
    virtual void disconnect() = 0;
    virtual void setLaunchAtLoginEnabled(bool enabled) = 0;
    // Logs an error itself when the service cannot be reached.
    virtual void requestRefresh(const std::string& reason) = 0;
    virtual Observable<KAVROUSBServerStatus>& status() = 0;
};

}  // namespace kavro
