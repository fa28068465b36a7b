#include "session/USBAttachWatch.h"

#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {
constexpr const char* tag = "USB][ATTACH";
}

std::shared_ptr<USBAttachWatch> USBAttachWatch::create(USBAttachWatchDependencies dependencies) {
    return std::shared_ptr<USBAttachWatch>(new USBAttachWatch(std::move(dependencies)));
}

USBAttachWatch::USBAttachWatch(USBAttachWatchDependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    if (!dependencies_.executor) dependencies_.executor = mainExecutorPtr();
}

void USBAttachWatch::start() {
    stop();
    std::weak_ptr<USBAttachWatch> weak = weak_from_this();
    usbServerTimer_ = dependencies_.executor->postRepeating(observationIntervalSeconds, [weak] {
        if (auto watch = weak.lock()) watch->observeUSBAttach();
    });
    observeUSBAttach();
}

void USBAttachWatch::stop() {
    if (usbServerTimer_) usbServerTimer_->cancel();
    usbServerTimer_.reset();
}

void USBAttachWatch::observeUSBAttach() {
    const auto devices = dependencies_.listBridgeDevices();
    // Two bridges are as good as none: the link needs exactly one.
    const bool present = devices.size() == 1;
    if (lastUSBParentPresent_ != present) {
        lastUSBParentPresent_ = present;
        lastUSBRefreshRequestUptime_ = std::numeric_limits<double>::lowest();
        if (!present) {
            lastUSBInterfacePresent_ = false;
            didRequestUSBInterfaceRecoveryForCurrentAttach_ = false;
            didRequestKavroRouteRepairForCurrentAttach_ = false;
            usbParentAttachUptime_.reset();
            logMessage("WARN", tag, "UI observed physical detach action=wait-next-attach");
            return;
        }
        didRequestUSBInterfaceRecoveryForCurrentAttach_ = false;
        usbParentAttachUptime_ = uptime();
        logMessage("WARN", tag, "UI observed physical attach action=rearm-server-refresh");
    } else if (!present) {
        return;
    }

    const auto& bsdNames = devices.front().bsdNames;
    if (!bsdNames.empty()) {
        if (!lastUSBInterfacePresent_) logInfo(tag, "UI observed interface ready bsd=" + join(bsdNames, ","));
        lastUSBInterfacePresent_ = true;
        didRequestKavroRouteRepairForCurrentAttach_ = true;
        return;
    }
    lastUSBInterfacePresent_ = false;
    if (didRequestUSBInterfaceRecoveryForCurrentAttach_) return;
    const double now = uptime();
    if (!usbParentAttachUptime_ || now < *usbParentAttachUptime_ + interfaceGraceSeconds) return;
    didRequestUSBInterfaceRecoveryForCurrentAttach_ = true;
    lastUSBRefreshRequestUptime_ = now;
    logMessage(
        "WARN", tag,
        std::string(
            "UI observed attached USB parent without BSD interface action=force-root-refresh reason=") +
            missingInterfaceReason);
    if (dependencies_.requestRefresh) dependencies_.requestRefresh(missingInterfaceReason);
}

void USBAttachWatch::requestUSBRefresh(const std::string& reason) {
    lastUSBRefreshRequestUptime_ = uptime();
    if (dependencies_.requestRefresh) dependencies_.requestRefresh(reason);
}

void USBAttachWatch::setLaunchAtLoginEnabled(bool enabled) {
    if (dependencies_.setLaunchAtLoginEnabled) dependencies_.setLaunchAtLoginEnabled(enabled);
}

}  // namespace kavro
