// The heart of the root service: once a second it lists the bridge cable's
// USB device, logs a summary when the picture changes, numbers every
// attachment (generations), repairs the 10.* address and route of the
// interface once it is published, and when the device is attached without a
// network interface runs one network refresh, then one re-enumeration, then
// watches for 8 s and declares the attachment stuck. It also answers the
// clients' operations (status, launch policy, refresh requests, goodbye) and
// ends the process when no client needs it. Every operation runs on the
// monitor queue; nothing else touches its state.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/ServiceStatus.h"
#include "platform/NetworkRefresh.h"
#include "platform/USBDevices.h"
#include "startup/ServerKeepAliveMarker.h"
#include "usb_service/root/LinkRouteRepair.h"
#include "usb_service/root/RootServerLog.h"

namespace kavro {

struct RootProcessIdentity {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t euid = 0;
};

struct USBMonitorDependencies {
    // The monitor queue; its clock is the uptime every interval is measured on
    // and the wall time of the status documents.
    std::shared_ptr<Executor> queue;
    std::function<std::vector<platform::USBDeviceDescription>()> listDevices;
    // The bridge at this location (0: any) with this serial number (empty: any).
    std::function<std::optional<platform::USBRecoveryError>(uint32_t locationID, const std::string& serial)>
        reenumerate;
    std::function<RouteRepairResult(const std::vector<std::string>& bsdNames, const std::string& reason)>
        repairRoute;
    std::function<platform::NetworkRefreshResult(const std::vector<std::string>& interfaces)> networkRefresh;
    std::function<bool()> keepAliveMarkerExists;
    std::function<KeepAliveMarkerResult(bool enabled)> setKeepAliveMarker;
    // Ends the process with the status, after the log is written out.
    std::function<void(int status)> exitProcess;
    RootLogFunction log;
    std::function<void()> prepareLogFiles;
    RootProcessIdentity identity;
};

struct USBRequestResult {
    bool ok = false;
    std::string message;

    bool operator==(const USBRequestResult&) const = default;
};

class KAVROUSBMonitor : public std::enable_shared_from_this<KAVROUSBMonitor> {
  public:
    static constexpr uint16_t vendorID = platform::bridgeCableVendorID;
    static constexpr uint16_t productID = platform::bridgeCableProductID;
    static constexpr double tickIntervalSeconds = 1.0;
    static constexpr int maximumKavroRouteRepairAttempts = 3;
    static constexpr int maximumAutomaticNetworkRefreshAttempts = 1;
    static constexpr int maximumAutomaticResetAttempts = 1;
    static constexpr int maximumEmptyInventoryRefreshAttempts = 3;
    static constexpr double idleExitSeconds = 20.0;
    static constexpr double goodbyeExitDelaySeconds = 0.5;
    static constexpr double forcedRefreshCooldownSeconds = 5.0;
    static constexpr double postResetObservationSeconds = 8.0;
    static constexpr double mostNegative = std::numeric_limits<double>::lowest();

    static std::shared_ptr<KAVROUSBMonitor> create(USBMonitorDependencies dependencies);
    KAVROUSBMonitor(const KAVROUSBMonitor&) = delete;
    KAVROUSBMonitor& operator=(const KAVROUSBMonitor&) = delete;

    // Queues the start of the 1 s timer (its first tick at once); returns at once.
    void start();
    // Everything below runs on the monitor queue.
    void tick();

    // Client operations.
    void noteClientActivity();
    // An admitted connection opened; one that closed without a goodbye.
    void clientConnected();
    void clientDisconnected();
    // The goodbye of one client: the service ends (0.5 s later, without the
    // keep-alive marker) only when no other client remains.
    void clientWillDisconnect();
    KAVROUSBServerStatus currentStatus();
    // The status document; empty when it cannot be encoded.
    std::string statusJSON();
    USBRequestResult setLaunchPolicy(bool enabled);
    USBRequestResult handleUIRequest(const std::string& reason);

    // Steps, also used by the client operations.
    void beginAttachmentGeneration(const std::string& reason, bool preserveCampaign, double now);
    USBRequestResult runNetworkRefresh(const std::string& reason,
                                       const std::vector<std::string>& interfaces = {});
    USBRequestResult reenumerateDevice(const platform::USBDeviceDescription& device,
                                       const std::string& reason);
    USBRequestResult repairKavroRoute(const platform::USBDeviceDescription& device,
                                      const std::string& reason);

    // State, for the status document and tests.
    const std::string& lastResult() const { return lastResult_; }
    bool refreshInProgress() const { return refreshInProgress_; }
    int64_t attachmentGeneration() const { return attachmentGeneration_; }
    int64_t healthyGeneration() const { return healthyGeneration_; }
    int64_t stuckGeneration() const { return stuckGeneration_; }
    int64_t kavroRouteRepairGeneration() const { return kavroRouteRepairGeneration_; }
    int automaticNetworkRefreshAttempts() const { return automaticNetworkRefreshAttempts_; }
    int automaticResetAttempts() const { return automaticResetAttempts_; }
    double postResetObservationUntil() const { return postResetObservationUntil_; }

  private:
    explicit KAVROUSBMonitor(USBMonitorDependencies dependencies);
    double uptime() const;
    void startTimer();
    void logLine(const char* level, const char* tag, const std::string& message);

    void refreshEmptyInventory(double now);
    void trackAttachment(bool usbPresent, bool interfacePresent, const std::vector<std::string>& bsdNames,
                         double now);
    void scheduleRouteRepair(const platform::USBDeviceDescription& device, double now);
    void recoverStuckInterface(const platform::USBDeviceDescription& device, double now);
    void markStuck(const std::string& detail, double now);
    // A refusal (recorded as the last result) unless exactly one bridge is attached.
    std::optional<USBRequestResult> refuseUnlessSingleTarget(
        const std::vector<platform::USBDeviceDescription>& devices);
    USBRequestResult handleBackupAttach(const std::string& reason);
    USBRequestResult handleForcedRefresh(const std::string& reason);
    // The goodbye's own steps, once no client remains.
    void endAfterGoodbye();
    void exitIfStillUnused();

    USBMonitorDependencies dependencies_;
    std::optional<TimerHandle> timer_;
    bool refreshInProgress_ = false;
    double lastForcedRefreshUptime_ = mostNegative;
    std::string lastResult_ = "Not checked";
    std::string lastObservedSummary_;
    double lastClientActivity_;
    std::optional<bool> lastUSBPresent_;
    int64_t attachmentGeneration_ = 0;
    std::optional<double> attachmentUptime_;
    int64_t healthyGeneration_ = -1;
    int64_t kavroRouteRepairGeneration_ = -1;
    int kavroRouteRepairAttempts_ = 0;
    double nextKavroRouteRepairUptime_ = 0;
    double lastSuccessfulResetUptime_ = mostNegative;
    bool continueRecoveryCampaignOnNextAttach_ = false;
    int automaticNetworkRefreshAttempts_ = 0;
    int automaticResetAttempts_ = 0;
    double postResetObservationUntil_ = 0;
    int64_t stuckGeneration_ = -1;
    double lastStuckSummaryUptime_ = mostNegative;
    double monitorStartedUptime_;
    int emptyInventoryRefreshAttempts_ = 0;
    double nextAutomaticNetworkRefreshUptime_ = 0;
    double nextAutomaticResetUptime_ = 0;
    // Admitted connections that have not said goodbye.
    int liveClients_ = 0;
    // A goodbye came while other clients stayed; the last of them leaving ends the service too.
    bool goodbyePending_ = false;
    bool exitPending_ = false;
};

// Whole seconds of a duration, saturated at the ends of the 64-bit range.
int64_t saturatingWholeSeconds(double seconds);

inline constexpr const char* usbMonitorQueueLabel = "com.brenlow.kavro.usb-server.monitor";

}  // namespace kavro
