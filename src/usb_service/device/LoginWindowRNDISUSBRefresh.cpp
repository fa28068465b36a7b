#include "usb_service/device/LoginWindowRNDISUSBRefresh.h"

#include <unistd.h>

#include <cstdio>

#include "base/Clock.h"
#include "base/Text.h"
#include "discovery/LinkInterfaceChoice.h"
#include "platform/NetworkInterfaceProvider.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* target = "VID_067B&PID_27A5";

}  // namespace

LoginWindowUSBRefreshDependencies systemLoginWindowUSBRefreshDependencies(
    const platform::PlatformServices& platform) {
    LoginWindowUSBRefreshDependencies dependencies;
    dependencies.uptime = [] { return systemClock().uptime(); };
    dependencies.candidates = [provider = platform.networkInterfaces] {
        return interfaceCandidates(*provider);
    };
    dependencies.listBridges = [devices = platform.usbDevices] {
        return devices->devicesMatching(platform::bridgeCableVendorID, platform::bridgeCableProductID);
    };
    dependencies.reenumerate = [devices = platform.usbDevices](uint32_t location, const std::string& serial) {
        return devices->reenumerate(platform::bridgeCableVendorID, platform::bridgeCableProductID, location,
                                    serial);
    };
    dependencies.euid = ::geteuid();
    return dependencies;
}

LoginWindowRNDISUSBRefresh::LoginWindowRNDISUSBRefresh(LoginWindowUSBRefreshDependencies dependencies)
    : dependencies_(std::move(dependencies)), launchUptime_(dependencies_.uptime()) {}

void LoginWindowRNDISUSBRefresh::note(const std::string& message) {
    if (message == lastLog_) return;
    lastLog_ = message;
    logInfo("USB][RECOVERY", message);
}

void LoginWindowRNDISUSBRefresh::evaluate(bool force) {
    if (resetAttempts_ >= maximumResetAttempts) return;
    if (preferredDiscoveryCandidate(dependencies_.candidates())) {
        note("action=no-reset reason=kavro-interface-present");
        return;
    }
    if (dependencies_.euid != 0) {
        note("action=no-reset reason=not-root euid=" + std::to_string(dependencies_.euid));
        return;
    }
    const double now = dependencies_.uptime();
    const double elapsed = now - launchUptime_;
    if (elapsed < initialGrace) {
        if (force) {
            note("action=grace remaining_ms=" +
                 std::to_string(static_cast<int64_t>((initialGrace - elapsed) * 1000)));
        }
        return;
    }
    if (!force && now - lastProbeUptime_ < probeSpacing) return;
    lastProbeUptime_ = now;

    const auto bridges = dependencies_.listBridges();
    if (bridges.size() != 1) {
        note("action=wait reason=target-count count=" + std::to_string(bridges.size()) + " target=" + target);
        return;
    }
    const auto& bridge = bridges.front();
    if (!bridge.bsdNames.empty()) {
        note("action=no-reset reason=bsd-present names=" + join(bridge.bsdNames, ","));
        return;
    }
    if (now - lastResetUptime_ < minimumResetInterval) return;
    lastResetUptime_ = now;
    // Counted before the attempt: a failed one uses up the process's single reset too.
    resetAttempts_ += 1;
    const auto error = dependencies_.reenumerate(bridge.locationID, bridge.serialNumber);
    const std::string attempts = std::to_string(resetAttempts_) + "/" + std::to_string(maximumResetAttempts);
    if (!error) {
        char location[16];
        std::snprintf(location, sizeof location, "%08X", bridge.locationID);
        logMessage("WARN", "USB][RECOVERY",
                   "targeted RNDIS re-enumeration requested attempt=" + attempts + " target=" + target +
                       " location=0x" + location +
                       " serial=" + (bridge.serialNumber.empty() ? "-" : bridge.serialNumber) +
                       " product=" + (bridge.productName.empty() ? "-" : bridge.productName) +
                       " policy=v3-cold-boot-fast-single-reset");
        return;
    }
    note("action=reset-failed attempt=" + attempts + " target=" + target +
         " error=" + error->localizedDescription);
}

}  // namespace kavro
