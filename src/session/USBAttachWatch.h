// The desktop application's own watch on the USB bridge cable: once a second
// it lists the bridge devices, logs each attach and detach and the moment the
// cable's network interface is up, and asks the root USB link service for one
// forced refresh per attach when the cable is present but its interface has
// not come up 1 s after the attach. It also forwards the tray's manual
// refresh and the launch-at-login wish to the USB link client. Owned by the
// composition root in the desktop mode; main thread only.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "platform/USBDevices.h"

namespace kavro {

struct USBAttachWatchDependencies {
    // What the watch asks of the USB link client.
    std::function<void(const std::string& reason)> requestRefresh;
    std::function<void(bool enabled)> setLaunchAtLoginEnabled;
    // Required: the attached devices with the bridge cable's ids.
    std::function<std::vector<platform::USBDeviceDescription>()> listBridgeDevices;
    // None: the main executor (its clock is the uptime the watch measures with).
    std::shared_ptr<Executor> executor;
};

class USBAttachWatch : public std::enable_shared_from_this<USBAttachWatch> {
  public:
    static constexpr double observationIntervalSeconds = 1.0;
    static constexpr double interfaceGraceSeconds = 1.0;
    static constexpr const char* missingInterfaceReason = "USB parent present but network adapter missing";

    static std::shared_ptr<USBAttachWatch> create(USBAttachWatchDependencies dependencies);
    USBAttachWatch(const USBAttachWatch&) = delete;
    USBAttachWatch& operator=(const USBAttachWatch&) = delete;

    // The 1 s timer; start() also observes once at once.
    void start();
    void stop();
    void observeUSBAttach();
    void requestUSBRefresh(const std::string& reason);
    void setLaunchAtLoginEnabled(bool enabled);

    std::optional<bool> lastUSBParentPresent() const { return lastUSBParentPresent_; }
    bool lastUSBInterfacePresent() const { return lastUSBInterfacePresent_; }
    std::optional<double> usbParentAttachUptime() const { return usbParentAttachUptime_; }
    bool didRequestUSBInterfaceRecoveryForCurrentAttach() const {
        return didRequestUSBInterfaceRecoveryForCurrentAttach_;
    }
    bool didRequestKavroRouteRepairForCurrentAttach() const {
        return didRequestKavroRouteRepairForCurrentAttach_;
    }
    double lastUSBRefreshRequestUptime() const { return lastUSBRefreshRequestUptime_; }
    bool isRunning() const { return usbServerTimer_.has_value(); }

  private:
    explicit USBAttachWatch(USBAttachWatchDependencies dependencies);
    double uptime() const { return dependencies_.executor->clock().uptime(); }

    USBAttachWatchDependencies dependencies_;
    std::optional<TimerHandle> usbServerTimer_;
    std::optional<bool> lastUSBParentPresent_;
    bool lastUSBInterfacePresent_ = false;
    std::optional<double> usbParentAttachUptime_;
    bool didRequestUSBInterfaceRecoveryForCurrentAttach_ = false;
    // Recorded only; no decision reads these two.
    bool didRequestKavroRouteRepairForCurrentAttach_ = false;
    double lastUSBRefreshRequestUptime_ = std::numeric_limits<double>::lowest();
};

}  // namespace kavro
