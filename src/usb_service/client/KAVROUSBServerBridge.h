// The desktop application's client of the root USB link service. It makes
// sure the service's job is registered with the service manager (unless a
// package installed it; a registration that waits for an administrator is
// left to the start-up jobs, which alone may ask), holds one connection to the service and speaks its
// four calls, publishes the latest status document, hands over the
// launch-at-login wish until the service accepts it, restarts a service of
// another build once, and in on-demand mode (launch at login off) lets the
// connection go 1.5 s after each refresh result or policy reply. All of its
// state lives on the main thread; replies arrive there as tasks that hold the
// bridge weakly.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "base/Observable.h"
#include "model/ServiceStatus.h"
#include "platform/ServiceChannel.h"
#include "platform/ServiceManager.h"
#include "session/USBServerBridge.h"
#include "usb_service/USBServerProtocol.h"

namespace kavro {

struct USBServerBridgeDependencies {
    // The main thread: timers, and where replies are handled. None: the main executor.
    std::shared_ptr<Executor> mainExecutor;
    // How a task reaches the main thread from a connection's thread. None: mainExecutor's post.
    std::function<void(Task)> toMainThread;
    // Opens a connection to the service. None: connectToService on the service's socket.
    std::function<std::shared_ptr<platform::ServiceConnection>(platform::ServiceConnectionHandlers)> connect;
    // The platform's service channel; required unless connect is given.
    platform::ServiceConnector connectToService;
    // Required: the platform's service manager.
    std::shared_ptr<platform::ServiceManager> serviceManager;
    // None: the development-pause setting of the environment.
    std::function<bool()> isDevelopmentBundle;
    // Why this copy of the application may not register jobs; none: it may. None: it always may.
    std::function<std::optional<std::string>()> installLocationError;
    // The service's job definition that a package installed, when there is one. None: the
    // regular file in the system's unit folder.
    std::function<std::optional<std::string>()> packageInstalledDefinition;
};

class KAVROUSBServerBridge final : public USBServerBridge,
                                   public std::enable_shared_from_this<KAVROUSBServerBridge> {
  public:
    static constexpr double statusTimerSeconds = 5.0;
    static constexpr double autoDisconnectSeconds = 1.5;
    static constexpr double refreshObservationSeconds = 0.5;
    static constexpr int refreshObservationChecks = 8;
    static constexpr double repeatSuppressionSeconds = 60.0;
    static constexpr double reregisterDelaySeconds = 0.5;
    static constexpr double reconnectDelaySeconds = 1.0;

    static std::shared_ptr<KAVROUSBServerBridge> create(USBServerBridgeDependencies dependencies);
    KAVROUSBServerBridge(const KAVROUSBServerBridge&) = delete;
    KAVROUSBServerBridge& operator=(const KAVROUSBServerBridge&) = delete;

    void start(bool launchAtLogin) override;
    void disconnect() override;
    void setLaunchAtLoginEnabled(bool enabled) override;
    void requestRefresh(const std::string& reason) override;
    Observable<KAVROUSBServerStatus>& status() override { return status_; }

    bool isConnected() const { return connection_ != nullptr; }
    bool hasStatusTimer() const { return timer_.isValid(); }
    bool desiredLaunchAtLogin() const { return desiredLaunchAtLogin_; }
    bool didSendPolicy() const { return didSendPolicy_; }

  private:
    explicit KAVROUSBServerBridge(USBServerBridgeDependencies dependencies);
    double uptime() const;
    // Runs the work on the main thread later, with the bridge when it still exists.
    void onMain(std::function<void(KAVROUSBServerBridge&)> work);
    void publish(const KAVROUSBServerStatus& status);
    void publishOffline(const std::string& lastResult = "");

    void registerServiceIfNeeded();
    void connectIfNeeded();
    // Sends on the current connection; false when there is none. The reply is handled on the
    // main thread, with the bridge or, when it is gone, null.
    bool send(const USBServerRequest& request,
              std::function<void(KAVROUSBServerBridge* bridge, const USBServerReply&)> reply);
    void refreshStatus(bool forcePolicy);
    void sendPolicy(bool enabled);
    void handlePingReply(const std::string& statusData, bool forcePolicy);
    void handlePolicyReply(bool ok, const std::string& detail, const std::string& statusData, bool requested);
    void handleRefreshReply(bool ok, const std::string& detail, const std::string& statusData);
    void observeRefresh(int attempt);
    void scheduleAutoDisconnect(const std::string& reason);
    void handleConnectionLoss(uint64_t connectionID, bool interrupted);
    void restartServerAfterVersionMismatch(const std::string& runningVersion);
    void logStatusSummaryIfChanged(const KAVROUSBServerStatus& status);
    void logRefreshResult(bool ok, const std::string& detail);
    void logRemoteProxyError(const std::string& description);

    USBServerBridgeDependencies dependencies_;
    Observable<KAVROUSBServerStatus> status_;
    std::shared_ptr<platform::ServiceConnection> connection_;
    // Names the current connection, so that the loss of an earlier one changes nothing.
    uint64_t connectionID_ = 0;
    TimerHandle timer_;
    TimerHandle autoDisconnectTask_;
    bool desiredLaunchAtLogin_ = false;
    bool didSendPolicy_ = false;
    double lastXPCErrorLogUptime_ = std::numeric_limits<double>::lowest();
    bool serverVersionRestartAttempted_ = false;
    std::string lastStatusSummary_;
    std::string lastRegistrationSummary_;
    std::string lastRefreshResultSummary_;
    double lastRefreshResultLogUptime_ = std::numeric_limits<double>::lowest();
};

}  // namespace kavro
