// The login-window helper's early remedy for a bridge that enumerated without
// its network interface after a cold boot: shortly after the helper starts,
// when exactly one bridge is attached, no link interface exists and the
// bridge shows no network interface, it re-enumerates that bridge, once per
// process. Called on the helper's main thread; the waiting reasons are
// logged once each.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/NetworkInterface.h"
#include "platform/PlatformServices.h"
#include "platform/USBDevices.h"

namespace kavro {

struct LoginWindowUSBRefreshDependencies {
    // Seconds of system uptime.
    std::function<double()> uptime;
    // The machine's interface candidates (the link interface is chosen among them).
    std::function<std::vector<NetworkInterfaceCandidate>()> candidates;
    std::function<std::vector<platform::USBDeviceDescription>()> listBridges;
    std::function<std::optional<platform::USBRecoveryError>(uint32_t locationID, const std::string& serial)>
        reenumerate;
    uint32_t euid = 0;
};

class LoginWindowRNDISUSBRefresh {
  public:
    static constexpr double initialGrace = 1.25;
    static constexpr int maximumResetAttempts = 1;
    static constexpr double minimumResetInterval = 30.0;
    static constexpr double probeSpacing = 0.5;

    // None in a dependency: the system's (sysfs, the interface provider, the process's euid is always read).
    explicit LoginWindowRNDISUSBRefresh(LoginWindowUSBRefreshDependencies dependencies);

    // force: the helper's first call at its start (grace reported, probe spacing ignored).
    void evaluate(bool force);

    int resetAttempts() const { return resetAttempts_; }

  private:
    void note(const std::string& message);

    LoginWindowUSBRefreshDependencies dependencies_;
    double launchUptime_;
    int resetAttempts_ = 0;
    double lastProbeUptime_ = 0;
    double lastResetUptime_ = std::numeric_limits<double>::lowest();
    std::string lastLog_;
};

// The system's: sysfs listing and re-enumeration of the bridge, the interface provider's candidates.
LoginWindowUSBRefreshDependencies systemLoginWindowUSBRefreshDependencies(
    const platform::PlatformServices& platform);

}  // namespace kavro
