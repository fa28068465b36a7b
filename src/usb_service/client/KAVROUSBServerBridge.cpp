#include "usb_service/client/KAVROUSBServerBridge.h"

#include "base/Paths.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupJobTable.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro {

namespace {

std::string statusText(platform::ServiceRegistrationStatus status) {
    return std::string(platform::serviceRegistrationStatusText(status));
}

bool isUnregistered(platform::ServiceRegistrationStatus status) {
    return status == platform::ServiceRegistrationStatus::notRegistered ||
           status == platform::ServiceRegistrationStatus::notFound;
}

}  // namespace

std::shared_ptr<KAVROUSBServerBridge> KAVROUSBServerBridge::create(USBServerBridgeDependencies dependencies) {
    return std::shared_ptr<KAVROUSBServerBridge>(new KAVROUSBServerBridge(std::move(dependencies)));
}

KAVROUSBServerBridge::KAVROUSBServerBridge(USBServerBridgeDependencies dependencies)
    : dependencies_(std::move(dependencies)), status_(KAVROUSBServerStatus::offline()) {
    auto& d = dependencies_;
    if (!d.mainExecutor) d.mainExecutor = mainExecutorPtr();
    if (!d.toMainThread)
        d.toMainThread = [executor = d.mainExecutor](Task task) { executor->post(std::move(task)); };
    if (!d.connect) {
        d.connect = [connectToService = d.connectToService](platform::ServiceConnectionHandlers handlers) {
            return connectToService(usbServerSocketPath(), std::move(handlers));
        };
    }
    if (!d.isDevelopmentBundle)
        d.isDevelopmentBundle = [] { return StartupDebugGuard::isDevelopmentBundle(); };
    if (!d.installLocationError) d.installLocationError = [] { return std::optional<std::string>(); };
    if (!d.packageInstalledDefinition) {
        d.packageInstalledDefinition = [manager = d.serviceManager] {
            return manager->packageInstalledDefinition(startupJob(usbServerJobLabel));
        };
    }
}

double KAVROUSBServerBridge::uptime() const {
    return dependencies_.mainExecutor->clock().uptime();
}

void KAVROUSBServerBridge::onMain(std::function<void(KAVROUSBServerBridge&)> work) {
    std::weak_ptr<KAVROUSBServerBridge> weak = weak_from_this();
    dependencies_.toMainThread([weak, work = std::move(work)] {
        if (auto bridge = weak.lock()) work(*bridge);
    });
}

void KAVROUSBServerBridge::publish(const KAVROUSBServerStatus& status) {
    status_.set(status);
}

void KAVROUSBServerBridge::publishOffline(const std::string& lastResult) {
    KAVROUSBServerStatus status = KAVROUSBServerStatus::offline();
    if (!lastResult.empty()) status.lastResult = lastResult;
    publish(status);
}

void KAVROUSBServerBridge::registerServiceIfNeeded() {
    if (dependencies_.isDevelopmentBundle()) {
        logInfo("SERVER][REGISTER", "USB Server registration skipped for development bundle");
        return;
    }
    if (auto reason = dependencies_.installLocationError()) {
        publishOffline("registration deferred: " + *reason);
        logMessage("WARN", "SERVER][REGISTER", "USB Server registration deferred reason=" + *reason);
        return;
    }
    if (auto path = dependencies_.packageInstalledDefinition()) {
        publishOffline("package-installed root service");
        const std::string message =
            "USB Server installed by package path=" + *path + " action=no-user-approval";
        if (message != lastRegistrationSummary_) {
            lastRegistrationSummary_ = message;
            logInfo("SERVER][REGISTER", message);
        }
        return;
    }
    auto& manager = *dependencies_.serviceManager;
    const platform::ServiceJob job = startupJob(usbServerJobLabel);
    const auto status = manager.status(job);
    publishOffline("service=" + statusText(status));
    switch (status) {
        case platform::ServiceRegistrationStatus::enabled:
        case platform::ServiceRegistrationStatus::requiresApproval:
            logInfo("SERVER][REGISTER", "USB Server status=" + statusText(status));
            break;
        case platform::ServiceRegistrationStatus::notRegistered:
        case platform::ServiceRegistrationStatus::notFound: {
            const auto result = manager.registerService(job);
            if (result.ok) {
                logInfo("SERVER][REGISTER",
                        "USB Server register requested status=" + statusText(manager.status(job)));
            } else if (result.administrator == platform::AdministratorFailure::notAsked) {
                // Only the start-up jobs ask for an administrator; this client waits for them.
                logInfo("SERVER][REGISTER", "USB Server waiting for approval error=" + result.error);
            } else {
                logMessage("ERROR", "SERVER][REGISTER", "USB Server register failed error=" + result.error);
            }
            break;
        }
    }
}

void KAVROUSBServerBridge::connectIfNeeded() {
    if (connection_) return;
    const uint64_t id = ++connectionID_;
    std::weak_ptr<KAVROUSBServerBridge> weak = weak_from_this();
    auto lost = [weak, toMain = dependencies_.toMainThread, id](bool interrupted) {
        toMain([weak, id, interrupted] {
            if (auto bridge = weak.lock()) bridge->handleConnectionLoss(id, interrupted);
            logMessage("WARN", "SERVER][XPC",
                       interrupted ? "connection interrupted" : "connection invalidated");
        });
    };
    platform::ServiceConnectionHandlers handlers;
    handlers.interrupted = [lost] { lost(true); };
    handlers.invalidated = [lost] { lost(false); };
    connection_ = dependencies_.connect(std::move(handlers));
    if (!connection_) return;
    logInfo("SERVER][XPC", std::string("connection resumed service=") + usbServerJobLabel);
}

bool KAVROUSBServerBridge::send(const USBServerRequest& request,
                                std::function<void(KAVROUSBServerBridge*, const USBServerReply&)> handle) {
    if (!connection_) return false;
    std::weak_ptr<KAVROUSBServerBridge> weak = weak_from_this();
    auto toMain = dependencies_.toMainThread;
    const USBServerCall call = request.call;
    platform::ServiceConnection::ReplyHandler reply;
    if (handle) {
        reply = [weak, toMain, call, handle](const Json& message) {
            // A reply of another shape carries no status: it reads as the offline document.
            USBServerReply decoded = decodeUSBServerReply(call, message).value_or(USBServerReply{});
            toMain([weak, handle, decoded] {
                auto bridge = weak.lock();
                handle(bridge.get(), decoded);
            });
        };
    }
    platform::ServiceConnection::ErrorHandler error;
    if (call != USBServerCall::clientWillDisconnect) {
        error = [weak, toMain](const std::string& description) {
            toMain([weak, description] {
                if (auto bridge = weak.lock()) bridge->logRemoteProxyError(description);
            });
        };
    }
    connection_->send(encodeUSBServerRequest(request), std::move(reply), std::move(error));
    return true;
}

void KAVROUSBServerBridge::refreshStatus(bool forcePolicy) {
    connectIfNeeded();
    send({USBServerCall::ping, false, ""},
         [forcePolicy](KAVROUSBServerBridge* bridge, const USBServerReply& reply) {
             if (bridge) bridge->handlePingReply(reply.statusData, forcePolicy);
         });
}

void KAVROUSBServerBridge::sendPolicy(bool enabled) {
    send({USBServerCall::setLaunchAtLoginEnabled, enabled, ""},
         [enabled](KAVROUSBServerBridge* bridge, const USBServerReply& reply) {
             if (bridge) {
                 bridge->handlePolicyReply(reply.ok, reply.message, reply.statusData, enabled);
             } else {
                 logInfo("SERVER][POLICY", "set enabled=" + flagText(enabled) + " ok=" + flagText(reply.ok) +
                                               " detail=" + reply.message);
             }
         });
}

void KAVROUSBServerBridge::handlePingReply(const std::string& statusData, bool forcePolicy) {
    const KAVROUSBServerStatus status = decodeUSBServerStatus(statusData);
    publish(status);
    logStatusSummaryIfChanged(status);
    if (status.running && status.version != kavroBuildVersion && !serverVersionRestartAttempted_) {
        serverVersionRestartAttempted_ = true;
        restartServerAfterVersionMismatch(status.version);
        return;
    }
    if (forcePolicy || !didSendPolicy_) sendPolicy(desiredLaunchAtLogin_);
}

void KAVROUSBServerBridge::handlePolicyReply(bool ok, const std::string& detail,
                                             const std::string& statusData, bool requested) {
    publish(decodeUSBServerStatus(statusData));
    didSendPolicy_ = ok;
    logInfo("SERVER][POLICY",
            "set enabled=" + flagText(requested) + " ok=" + flagText(ok) + " detail=" + detail);
    scheduleAutoDisconnect("non-persistent policy applied");
}

void KAVROUSBServerBridge::setLaunchAtLoginEnabled(bool enabled) {
    desiredLaunchAtLogin_ = enabled;
    didSendPolicy_ = false;
    connectIfNeeded();
    sendPolicy(enabled);
}

void KAVROUSBServerBridge::requestRefresh(const std::string& reason) {
    registerServiceIfNeeded();
    autoDisconnectTask_.cancel();
    connectIfNeeded();
    const bool sent = send({USBServerCall::requestUSBRefreshWithReason, false, reason},
                           [](KAVROUSBServerBridge* bridge, const USBServerReply& reply) {
                               if (bridge)
                                   bridge->handleRefreshReply(reply.ok, reply.message, reply.statusData);
                           });
    if (!sent) logMessage("ERROR", "SERVER][USB", "refresh request failed reason=no XPC proxy");
}

void KAVROUSBServerBridge::handleRefreshReply(bool ok, const std::string& detail,
                                              const std::string& statusData) {
    publish(decodeUSBServerStatus(statusData));
    logRefreshResult(ok, detail);
    if (ok) {
        observeRefresh(1);
    } else {
        scheduleAutoDisconnect("refresh failed");
    }
}

void KAVROUSBServerBridge::observeRefresh(int attempt) {
    std::weak_ptr<KAVROUSBServerBridge> weak = weak_from_this();
    dependencies_.mainExecutor->postAfter(refreshObservationSeconds, [weak, attempt] {
        auto bridge = weak.lock();
        if (!bridge) return;
        bridge->refreshStatus(false);
        // What the replies so far say, not the ping just sent.
        const KAVROUSBServerStatus& status = bridge->status_.get();
        if (status.interfacePresent) {
            logInfo("SERVER][USB", "refresh interface ready attempt=" + std::to_string(attempt) +
                                       " bsd=" + join(status.bsdNames, ","));
        } else if (attempt < refreshObservationChecks) {
            bridge->observeRefresh(attempt + 1);
            return;
        }
        bridge->scheduleAutoDisconnect("refresh observation complete");
    });
}

void KAVROUSBServerBridge::scheduleAutoDisconnect(const std::string& reason) {
    if (desiredLaunchAtLogin_) return;
    autoDisconnectTask_.cancel();
    std::weak_ptr<KAVROUSBServerBridge> weak = weak_from_this();
    autoDisconnectTask_ = dependencies_.mainExecutor->postAfter(autoDisconnectSeconds, [weak, reason] {
        auto bridge = weak.lock();
        if (!bridge || bridge->desiredLaunchAtLogin_) return;
        logInfo("SERVER][USB", "on-demand XPC disconnect reason=" + reason);
        bridge->disconnect();
    });
}

void KAVROUSBServerBridge::disconnect() {
    autoDisconnectTask_.cancel();
    send({USBServerCall::clientWillDisconnect, false, ""}, nullptr);
    timer_.cancel();
    if (connection_) connection_->invalidate();
    connection_.reset();
    didSendPolicy_ = false;
    publishOffline();
    serverVersionRestartAttempted_ = false;
    lastStatusSummary_.clear();
}

void KAVROUSBServerBridge::handleConnectionLoss(uint64_t connectionID, bool interrupted) {
    // The end of a connection that was already replaced says nothing about the current one.
    if (connectionID != connectionID_) return;
    connection_.reset();
    didSendPolicy_ = false;
    publishOffline();
}

void KAVROUSBServerBridge::start(bool launchAtLogin) {
    desiredLaunchAtLogin_ = launchAtLogin;
    registerServiceIfNeeded();
    connectIfNeeded();
    refreshStatus(true);
    autoDisconnectTask_.cancel();
    timer_.cancel();
    if (launchAtLogin) {
        std::weak_ptr<KAVROUSBServerBridge> weak = weak_from_this();
        timer_ = dependencies_.mainExecutor->postRepeating(statusTimerSeconds, [weak] {
            if (auto bridge = weak.lock()) bridge->refreshStatus(false);
        });
    }
}

void KAVROUSBServerBridge::restartServerAfterVersionMismatch(const std::string& runningVersion) {
    logMessage("WARN", "SERVER][UPGRADE",
               "version mismatch running=" + runningVersion + " expected=" + kavroBuildVersion +
                   " action=restart-usb-server");
    if (connection_) connection_->invalidate();
    connection_.reset();
    didSendPolicy_ = false;
    publishOffline();

    std::weak_ptr<KAVROUSBServerBridge> weak = weak_from_this();
    auto executor = dependencies_.mainExecutor;
    auto reconnect = [weak] {
        if (auto bridge = weak.lock()) {
            bridge->connectIfNeeded();
            bridge->refreshStatus(true);
        }
    };
    if (auto path = dependencies_.packageInstalledDefinition()) {
        logMessage("WARN", "SERVER][UPGRADE",
                   "package-installed service version mismatch requires package reinstall path=" + *path);
        executor->postAfter(reconnectDelaySeconds, reconnect);
        return;
    }
    auto manager = dependencies_.serviceManager;
    const platform::ServiceJob job = startupJob(usbServerJobLabel);
    const auto status = manager->status(job);
    if (!isUnregistered(status)) {
        const auto result = manager->unregisterService(job);
        if (result.ok) {
            logInfo("SERVER][UPGRADE", "old USB Server unregistered");
        } else {
            logMessage(
                "ERROR", "SERVER][UPGRADE",
                "old USB Server unregister failed error=" + result.error + " status=" + statusText(status));
        }
    }
    executor->postAfter(reregisterDelaySeconds, [weak, manager, job, executor, reconnect] {
        if (!weak.lock()) return;
        bool registered = true;
        if (isUnregistered(manager->status(job))) {
            const auto result = manager->registerService(job);
            if (!result.ok) {
                registered = false;
                logMessage("ERROR", "SERVER][UPGRADE",
                           "USB Server register failed error=" + result.error +
                               " status=" + statusText(manager->status(job)));
            }
        }
        if (registered) {
            logInfo("SERVER][UPGRADE",
                    "USB Server restart requested status=" + statusText(manager->status(job)));
        }
        executor->postAfter(reconnectDelaySeconds, reconnect);
    });
}

void KAVROUSBServerBridge::logStatusSummaryIfChanged(const KAVROUSBServerStatus& status) {
    const std::string line = "running=" + flagText(status.running) + " version=" + status.version +
                             " pid=" + std::to_string(status.pid) + " euid=" + std::to_string(status.euid) +
                             " usb=" + flagText(status.usbPresent) +
                             " interface=" + flagText(status.interfacePresent) +
                             " bsd=" + (status.bsdNames.empty() ? "-" : join(status.bsdNames, ",")) +
                             " result=" + status.lastResult;
    if (line == lastStatusSummary_) return;
    lastStatusSummary_ = line;
    logInfo("SERVER][STATUS", line);
}

void KAVROUSBServerBridge::logRefreshResult(bool ok, const std::string& detail) {
    const std::string summary = "ok=" + flagText(ok) + " detail=" + detail;
    const double now = uptime();
    if (summary == lastRefreshResultSummary_ && now - lastRefreshResultLogUptime_ < repeatSuppressionSeconds)
        return;
    lastRefreshResultSummary_ = summary;
    lastRefreshResultLogUptime_ = now;
    logInfo("SERVER][USB", "refresh result " + summary);
}

void KAVROUSBServerBridge::logRemoteProxyError(const std::string& description) {
    const double now = uptime();
    if (now - lastXPCErrorLogUptime_ < repeatSuppressionSeconds) return;
    lastXPCErrorLogUptime_ = now;
    logMessage("ERROR", "SERVER][XPC", "remote proxy error=" + description);
}

}  // namespace kavro
