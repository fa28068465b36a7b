#include "usb_service/root/KAVROUSBMonitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/Text.h"
#include "runtime/Logger.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro {

namespace {

constexpr std::array<double, 3> emptyInventoryDelays = {2.0, 7.0, 15.0};
constexpr double selfResetDetachWindowSeconds = 10.0;
constexpr double firstNetworkRefreshDelaySeconds = 2.0;
constexpr double firstResetDelaySeconds = 4.5;
constexpr double resetAfterRefreshSeconds = 2.0;
constexpr double minimumResetSpacingSeconds = 4.0;
constexpr double stuckSummaryIntervalSeconds = 60.0;
constexpr std::array<double, 3> routeRetryDelays = {0.75, 1.5, 3.0};

std::string namesText(const std::vector<std::string>& names) {
    return names.empty() ? "-" : join(names, ",");
}

std::string hexLocation(uint32_t location) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", location);
    return text;
}

}  // namespace

int64_t saturatingWholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (seconds >= limit) return std::numeric_limits<int64_t>::max();
    if (seconds <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(seconds);
}

std::shared_ptr<KAVROUSBMonitor> KAVROUSBMonitor::create(USBMonitorDependencies dependencies) {
    return std::shared_ptr<KAVROUSBMonitor>(new KAVROUSBMonitor(std::move(dependencies)));
}

KAVROUSBMonitor::KAVROUSBMonitor(USBMonitorDependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    lastClientActivity_ = uptime();
    monitorStartedUptime_ = lastClientActivity_;
}

double KAVROUSBMonitor::uptime() const {
    return dependencies_.queue->clock().uptime();
}

void KAVROUSBMonitor::logLine(const char* level, const char* tag, const std::string& message) {
    if (dependencies_.log) dependencies_.log(level, tag, message);
}

void KAVROUSBMonitor::start() {
    std::weak_ptr<KAVROUSBMonitor> weak = weak_from_this();
    dependencies_.queue->post([weak] {
        if (auto monitor = weak.lock()) monitor->startTimer();
    });
}

void KAVROUSBMonitor::startTimer() {
    if (timer_) return;
    std::weak_ptr<KAVROUSBMonitor> weak = weak_from_this();
    auto tick = [weak] {
        if (auto monitor = weak.lock()) monitor->tick();
    };
    dependencies_.queue->post(tick);
    timer_ = dependencies_.queue->postRepeating(tickIntervalSeconds, tick);
}

void KAVROUSBMonitor::tick() {
    if (dependencies_.prepareLogFiles) dependencies_.prepareLogFiles();
    const double now = uptime();
    const auto devices = dependencies_.listDevices();
    std::vector<std::string> bsdNames;
    std::string source = "-";
    uint32_t networkNodes = 0;
    if (!devices.empty()) {
        bsdNames = devices.front().bsdNames;
        source = devices.front().bsdDiscoverySource;
        networkNodes = devices.front().networkDescendantCount;
    }
    const bool interfacePresent = !bsdNames.empty();
    const std::string summary = "count=" + std::to_string(devices.size()) + " bsd=" + namesText(bsdNames) +
                                " source=" + source + " netnodes=" + std::to_string(networkNodes) +
                                " gen=" + std::to_string(attachmentGeneration_);
    if (summary != lastObservedSummary_) {
        lastObservedSummary_ = summary;
        logLine("INFO", "USB][STATUS", summary);
    }
    if (devices.empty()) refreshEmptyInventory(now);
    trackAttachment(!devices.empty(), interfacePresent, bsdNames, now);
    if (devices.size() == 1) {
        if (interfacePresent) {
            scheduleRouteRepair(devices.front(), now);
        } else {
            recoverStuckInterface(devices.front(), now);
        }
    }

    if (dependencies_.keepAliveMarkerExists()) return;
    const double idle = now - lastClientActivity_;
    if (idle > idleExitSeconds && !exitPending_) {
        exitPending_ = true;
        logLine("INFO", "SERVER",
                "on-demand idle exit idle_s=" + std::to_string(saturatingWholeSeconds(idle)));
        dependencies_.exitProcess(0);
    }
}

void KAVROUSBMonitor::refreshEmptyInventory(double now) {
    if (emptyInventoryRefreshAttempts_ >= maximumEmptyInventoryRefreshAttempts) return;
    if (now - monitorStartedUptime_ <
        emptyInventoryDelays[static_cast<size_t>(emptyInventoryRefreshAttempts_)])
        return;
    emptyInventoryRefreshAttempts_ += 1;
    lastResult_ =
        runNetworkRefresh("boot inventory empty attempt " + std::to_string(emptyInventoryRefreshAttempts_) +
                          "/" + std::to_string(maximumEmptyInventoryRefreshAttempts))
            .message;
}

void KAVROUSBMonitor::trackAttachment(bool usbPresent, bool interfacePresent,
                                      const std::vector<std::string>& bsdNames, double now) {
    if (!lastUSBPresent_) {
        lastUSBPresent_ = usbPresent;
        if (!usbPresent) return;
        beginAttachmentGeneration("initial-present", false, now);
    } else if (*lastUSBPresent_ && !usbPresent) {
        lastUSBPresent_ = false;
        attachmentUptime_.reset();
        const double sinceReset = now - lastSuccessfulResetUptime_;
        continueRecoveryCampaignOnNextAttach_ = sinceReset >= 0 && sinceReset < selfResetDetachWindowSeconds;
        if (!continueRecoveryCampaignOnNextAttach_) {
            automaticNetworkRefreshAttempts_ = 0;
            automaticResetAttempts_ = 0;
        }
        lastResult_ = "target physically detached";
        logLine("WARN", "USB][ATTACH",
                "detached previous_generation=" + std::to_string(attachmentGeneration_) + " self_reset=" +
                    flagText(continueRecoveryCampaignOnNextAttach_) + " action=rearm-next-attach");
        return;
    } else if (!*lastUSBPresent_ && usbPresent) {
        lastUSBPresent_ = true;
        if (continueRecoveryCampaignOnNextAttach_) {
            beginAttachmentGeneration("self-reset-reattach", true, now);
        } else {
            beginAttachmentGeneration("physical-attach", false, now);
        }
        continueRecoveryCampaignOnNextAttach_ = false;
    }
    if (usbPresent && interfacePresent && attachmentGeneration_ != healthyGeneration_) {
        healthyGeneration_ = attachmentGeneration_;
        stuckGeneration_ = -1;
        postResetObservationUntil_ = 0;
        lastResult_ = "interface ready " + join(bsdNames, ",");
        logLine("INFO", "USB][ATTACH",
                "ready generation=" + std::to_string(attachmentGeneration_) + " bsd=" + join(bsdNames, ","));
    }
}

void KAVROUSBMonitor::beginAttachmentGeneration(const std::string& reason, bool preserveCampaign,
                                                double now) {
    attachmentGeneration_ += 1;
    attachmentUptime_ = now;
    healthyGeneration_ = -1;
    kavroRouteRepairGeneration_ = -1;
    kavroRouteRepairAttempts_ = 0;
    nextKavroRouteRepairUptime_ = now;
    if (preserveCampaign) {
        postResetObservationUntil_ = std::max(postResetObservationUntil_, now + postResetObservationSeconds);
    } else {
        postResetObservationUntil_ = 0;
        automaticNetworkRefreshAttempts_ = 0;
        automaticResetAttempts_ = 0;
    }
    stuckGeneration_ = -1;
    emptyInventoryRefreshAttempts_ = 0;
    nextAutomaticNetworkRefreshUptime_ = now + firstNetworkRefreshDelaySeconds;
    nextAutomaticResetUptime_ = now + firstResetDelaySeconds;
    lastResult_ = "attachment detected generation=" + std::to_string(attachmentGeneration_);
    logLine("WARN", "USB][ATTACH",
            "attached generation=" + std::to_string(attachmentGeneration_) + " reason=" + reason +
                " preserve_campaign=" + flagText(preserveCampaign) +
                " refresh_attempts=" + std::to_string(automaticNetworkRefreshAttempts_) + " reset_attempts=" +
                std::to_string(automaticResetAttempts_) + " action=wait-natural-enumeration");
}

void KAVROUSBMonitor::scheduleRouteRepair(const platform::USBDeviceDescription& device, double now) {
    if (kavroRouteRepairGeneration_ == attachmentGeneration_) return;
    if (kavroRouteRepairAttempts_ >= maximumKavroRouteRepairAttempts || now < nextKavroRouteRepairUptime_)
        return;
    const int attempt = ++kavroRouteRepairAttempts_;
    const std::string generation = std::to_string(attachmentGeneration_);
    const USBRequestResult result = repairKavroRoute(
        device, "automatic attachment generation " + generation + " route attempt " +
                    std::to_string(attempt) + "/" + std::to_string(maximumKavroRouteRepairAttempts));
    lastResult_ = result.message;
    if (result.ok) {
        kavroRouteRepairGeneration_ = attachmentGeneration_;
        logLine("INFO", "USB][NETWORK",
                "automatic route ready generation=" + generation + " attempt=" + std::to_string(attempt) +
                    " detail=" + result.message);
        return;
    }
    nextKavroRouteRepairUptime_ = now + routeRetryDelays[static_cast<size_t>(attempt - 1)];
    logLine("WARN", "USB][NETWORK",
            "automatic route retry generation=" + generation + " attempt=" + std::to_string(attempt) + "/" +
                std::to_string(maximumKavroRouteRepairAttempts) +
                " next_uptime=" + formatFixed(nextKavroRouteRepairUptime_, 2) + " detail=" + result.message);
}

void KAVROUSBMonitor::recoverStuckInterface(const platform::USBDeviceDescription& device, double now) {
    if (!attachmentUptime_) return;
    const std::string generation = std::to_string(attachmentGeneration_);
    if (stuckGeneration_ == attachmentGeneration_) {
        if (now - lastStuckSummaryUptime_ >= stuckSummaryIntervalSeconds) {
            lastStuckSummaryUptime_ = now;
            logLine("WARN", "USB][RECOVERY",
                    "state=USB_NETWORK_STUCK generation=" + generation +
                        " usb=1 bsd=- action=wait-physical-replug-or-manual-refresh");
        }
        return;
    }
    if (automaticNetworkRefreshAttempts_ < maximumAutomaticNetworkRefreshAttempts &&
        now >= nextAutomaticNetworkRefreshUptime_) {
        const int attempt = ++automaticNetworkRefreshAttempts_;
        lastResult_ =
            runNetworkRefresh("attachment generation " + generation + " attempt " + std::to_string(attempt) +
                              "/" + std::to_string(maximumAutomaticNetworkRefreshAttempts))
                .message;
        nextAutomaticResetUptime_ = std::max(nextAutomaticResetUptime_, now + resetAfterRefreshSeconds);
        return;
    }
    if (automaticResetAttempts_ >= maximumAutomaticResetAttempts) {
        if (automaticNetworkRefreshAttempts_ >= maximumAutomaticNetworkRefreshAttempts &&
            postResetObservationUntil_ > 0 && now >= postResetObservationUntil_) {
            markStuck("interface not published after reset observation", now);
        }
        return;
    }
    if (now >= nextAutomaticResetUptime_ && now - lastSuccessfulResetUptime_ >= minimumResetSpacingSeconds) {
        const int attempt = ++automaticResetAttempts_;
        const USBRequestResult result = reenumerateDevice(
            device, "automatic attachment generation " + generation + " attempt " + std::to_string(attempt) +
                        "/" + std::to_string(maximumAutomaticResetAttempts));
        lastResult_ = result.message;
        if (!result.ok) {
            markStuck(result.message, now);
            return;
        }
        postResetObservationUntil_ = now + postResetObservationSeconds;
        logLine("INFO", "USB][RECOVERY",
                "post-reset observation generation=" + generation + " wait_s=8 action=no-further-reset");
    }
}

void KAVROUSBMonitor::markStuck(const std::string& detail, double now) {
    if (stuckGeneration_ == attachmentGeneration_) return;
    stuckGeneration_ = attachmentGeneration_;
    lastStuckSummaryUptime_ = now;
    const std::string generation = std::to_string(attachmentGeneration_);
    lastResult_ = "USB_NETWORK_STUCK generation=" + generation + " usb=1 bsd=-";
    logLine("WARN", "USB][RECOVERY",
            "state=USB_NETWORK_STUCK generation=" + generation +
                " refresh=" + std::to_string(automaticNetworkRefreshAttempts_) +
                " reset=" + std::to_string(automaticResetAttempts_) + " detail=" + detail +
                " action=wait-physical-replug-or-manual-refresh");
}

USBRequestResult KAVROUSBMonitor::reenumerateDevice(const platform::USBDeviceDescription& device,
                                                    const std::string& reason) {
    if (dependencies_.identity.euid != 0) return {false, "rejected: server is not root"};
    if (refreshInProgress_) return {false, "USB refresh already in progress"};
    if (!device.bsdNames.empty()) return {true, "interface already present " + join(device.bsdNames, ",")};
    refreshInProgress_ = true;
    const std::string generation = std::to_string(attachmentGeneration_);
    logLine("WARN", "USB][RECOVERY",
            "USB re-enumeration start reason=" + reason + " generation=" + generation + " location=0x" +
                hexLocation(device.locationID) +
                " serial=" + (device.serialNumber.empty() ? "-" : device.serialNumber));
    const auto error = dependencies_.reenumerate(device.locationID, device.serialNumber);
    USBRequestResult result;
    if (!error) {
        lastSuccessfulResetUptime_ = uptime();
        result = {true, "USB re-enumeration requested reason=" + reason + " generation=" + generation};
        logLine("INFO", "USB][RECOVERY", result.message);
    } else {
        result = {false, "USB re-enumeration failed reason=" + reason + " generation=" + generation +
                             " error=" + error->localizedDescription};
        logLine("ERROR", "USB][RECOVERY", result.message);
    }
    refreshInProgress_ = false;
    return result;
}

USBRequestResult KAVROUSBMonitor::runNetworkRefresh(const std::string& reason,
                                                    const std::vector<std::string>& interfaces) {
    logLine("WARN", "USB][RECOVERY", "network refresh start reason=" + reason);
    const platform::NetworkRefreshResult result = dependencies_.networkRefresh(interfaces);
    if (!result.launched) {
        std::string message = "network refresh failed reason=" + reason + " error=" + result.output;
        logLine("ERROR", "USB][RECOVERY", message);
        return {false, message};
    }
    std::string output = result.output;
    for (char& c : output) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::string message = "network refresh completed status=" + std::to_string(result.status) +
                          " reason=" + reason + " output=" + (output.empty() ? "-" : output);
    logLine(result.status == 0 ? "INFO" : "ERROR", "USB][RECOVERY", message);
    return {result.status == 0, message};
}

USBRequestResult KAVROUSBMonitor::repairKavroRoute(const platform::USBDeviceDescription& device,
                                                   const std::string& reason) {
    const RouteRepairResult result = dependencies_.repairRoute(device.bsdNames, reason);
    return {result.ok, result.message};
}

// Client operations.

void KAVROUSBMonitor::noteClientActivity() {
    lastClientActivity_ = uptime();
}

void KAVROUSBMonitor::clientConnected() {
    liveClients_ += 1;
    // A client that arrives after a goodbye keeps the service; its own goodbye will count.
    goodbyePending_ = false;
    noteClientActivity();
}

void KAVROUSBMonitor::clientDisconnected() {
    if (liveClients_ > 0) liveClients_ -= 1;
    // The last of the clients that stayed after a goodbye has gone as well.
    if (liveClients_ == 0 && goodbyePending_) endAfterGoodbye();
}

void KAVROUSBMonitor::clientWillDisconnect() {
    if (liveClients_ > 0) liveClients_ -= 1;
    goodbyePending_ = true;
    if (liveClients_ > 0) {
        logLine(
            "INFO", "SERVER",
            "UI disconnected; clients_remaining=" + std::to_string(liveClients_) + " action=keep-running");
        return;
    }
    endAfterGoodbye();
}

void KAVROUSBMonitor::endAfterGoodbye() {
    goodbyePending_ = false;
    lastClientActivity_ = mostNegative;
    if (dependencies_.keepAliveMarkerExists()) return;
    logLine("INFO", "SERVER", "UI disconnected and persistent mode is off; exit");
    std::weak_ptr<KAVROUSBMonitor> weak = weak_from_this();
    dependencies_.queue->postAfter(goodbyeExitDelaySeconds, [weak] {
        if (auto monitor = weak.lock()) monitor->exitIfStillUnused();
    });
}

void KAVROUSBMonitor::exitIfStillUnused() {
    // A client that arrived within the half second keeps the service.
    if (liveClients_ > 0 || exitPending_) return;
    exitPending_ = true;
    dependencies_.exitProcess(0);
}

KAVROUSBServerStatus KAVROUSBMonitor::currentStatus() {
    KAVROUSBServerStatus status;
    status.running = true;
    status.version = kavroBuildVersion;
    status.pid = dependencies_.identity.pid;
    status.uid = dependencies_.identity.uid;
    status.euid = dependencies_.identity.euid;
    status.launchAtLoginEnabled = dependencies_.keepAliveMarkerExists();
    const auto devices = dependencies_.listDevices();
    status.usbPresent = !devices.empty();
    if (!devices.empty()) status.bsdNames = devices.front().bsdNames;
    status.interfacePresent = !status.bsdNames.empty();
    status.refreshInProgress = refreshInProgress_;
    status.lastResult = lastResult_;
    status.updatedAt =
        std::chrono::duration<double>(dependencies_.queue->clock().now().time_since_epoch()).count();
    return status;
}

std::string KAVROUSBMonitor::statusJSON() {
    return encodeStatusDocument(currentStatus()).value_or("");
}

USBRequestResult KAVROUSBMonitor::setLaunchPolicy(bool enabled) {
    const KeepAliveMarkerResult marker = dependencies_.setKeepAliveMarker(enabled);
    lastClientActivity_ = uptime();
    if (marker.success) {
        lastResult_ = std::string("launch policy updated enabled=") + flagText(enabled);
        logLine("INFO", "SERVER][POLICY", lastResult_ + " " + marker.detail);
    } else {
        lastResult_ = "launch policy failed: " + marker.detail;
        logLine("ERROR", "SERVER][POLICY", lastResult_);
    }
    return {marker.success, lastResult_};
}

USBRequestResult KAVROUSBMonitor::handleUIRequest(const std::string& reason) {
    lastClientActivity_ = uptime();
    if (startsWith(reason, "UI observed")) return handleBackupAttach(reason);
    return handleForcedRefresh(reason);
}

std::optional<USBRequestResult> KAVROUSBMonitor::refuseUnlessSingleTarget(
    const std::vector<platform::USBDeviceDescription>& devices) {
    if (devices.empty()) {
        lastResult_ = "target absent";
        return USBRequestResult{false, lastResult_};
    }
    if (devices.size() > 1) {
        lastResult_ = "target ambiguous count=" + std::to_string(devices.size());
        return USBRequestResult{false, lastResult_};
    }
    return std::nullopt;
}

USBRequestResult KAVROUSBMonitor::handleBackupAttach(const std::string& reason) {
    const auto devices = dependencies_.listDevices();
    if (auto refused = refuseUnlessSingleTarget(devices)) return *refused;
    const auto& device = devices.front();
    if (!device.bsdNames.empty()) {
        lastResult_ = "interface already present " + join(device.bsdNames, ",");
        return {true, lastResult_};
    }
    const double now = uptime();
    if (!lastUSBPresent_ || !*lastUSBPresent_) {
        lastUSBPresent_ = true;
        beginAttachmentGeneration("UI-backup-observed-attach", false, now);
    }
    const std::string generation = std::to_string(attachmentGeneration_);
    if (stuckGeneration_ == attachmentGeneration_) {
        return {false, "USB_NETWORK_STUCK generation=" + generation + " usb=1 bsd=-"};
    }
    if (automaticNetworkRefreshAttempts_ < maximumAutomaticNetworkRefreshAttempts) {
        const int attempt = ++automaticNetworkRefreshAttempts_;
        const USBRequestResult result = runNetworkRefresh(
            "backup: " + reason + " generation " + generation + " attempt " + std::to_string(attempt) + "/" +
            std::to_string(maximumAutomaticNetworkRefreshAttempts));
        lastResult_ = result.message;
        return result;
    }
    return {false, "attachment generation " + generation + " root recovery already active"};
}

USBRequestResult KAVROUSBMonitor::handleForcedRefresh(const std::string& reason) {
    if (dependencies_.identity.euid != 0) {
        lastResult_ = "rejected: server is not root";
        return {false, lastResult_};
    }
    if (refreshInProgress_) return {false, "USB refresh already in progress"};
    const double now = uptime();
    const double sinceLast = now - lastForcedRefreshUptime_;
    if (sinceLast < forcedRefreshCooldownSeconds) {
        const double left = std::max(1.0, std::ceil(forcedRefreshCooldownSeconds - sinceLast));
        return {false, "USB refresh cooldown " + std::to_string(static_cast<int>(left)) + "s"};
    }
    lastForcedRefreshUptime_ = now;
    if (stuckGeneration_ == attachmentGeneration_) {
        stuckGeneration_ = -1;
        postResetObservationUntil_ = 0;
        automaticNetworkRefreshAttempts_ = 0;
        automaticResetAttempts_ = 0;
        nextAutomaticNetworkRefreshUptime_ = now;
        nextAutomaticResetUptime_ = now + resetAfterRefreshSeconds;
    }
    const auto devices = dependencies_.listDevices();
    if (auto refused = refuseUnlessSingleTarget(devices)) return *refused;
    const auto& device = devices.front();
    const USBRequestResult route = repairKavroRoute(device, reason);
    if (route.ok) {
        lastResult_ = route.message;
        return route;
    }
    const USBRequestResult refresh = runNetworkRefresh("forced: " + reason, device.bsdNames);
    const USBRequestResult reset = reenumerateDevice(device, reason);
    if (!device.bsdNames.empty()) {
        // The interface exists but its route could not be set: a re-enumeration
        // was not needed and the request did not achieve what it asked for.
        return {false, "route repair failed: " + route.message + "; " + reset.message};
    }
    if (!refresh.ok || reset.ok) return reset;
    // Neither the refresh's success nor anything else made up for the failed re-enumeration.
    std::string message = "network refresh completed; USB capture unavailable: " + reset.message;
    lastResult_ = message;
    logLine("WARN", "USB][RECOVERY", message);
    return {false, message};
}

}  // namespace kavro
