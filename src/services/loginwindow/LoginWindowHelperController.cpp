#include "services/loginwindow/LoginWindowHelperController.h"

#include <signal.h>

#include <cmath>

#include "base/Text.h"
#include "discovery/LinkInterfaceChoice.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "startup/LoginWindowHandoff.h"
#include "startup/ProcessRole.h"
#include "startup/StartupMarkers.h"

namespace kavro {

namespace {

constexpr const char* diagnosticTag = "STARTUP][LOGIN_DIAG";
constexpr const char* loginWindowTag = "STARTUP][LOGINWINDOW";
constexpr const char* handoffTag = "STARTUP][HANDOFF";

}  // namespace

std::string loginWindowSessionText(const ConsoleUserSnapshot& snapshot) {
    return "user=" + snapshot.username + " uid=" + std::to_string(snapshot.uid) +
           " gid=" + std::to_string(snapshot.gid) + " loginwindow=" + flagText(isAtLoginWindow(snapshot)) +
           " graphical_user=" + flagText(isGraphicalUser(snapshot));
}

void LoginWindowHelperController::writeStatus(const std::string& state, const std::string& detail) {
    dependencies_.writeStatus(configuration_, state, detail);
}

void LoginWindowHelperController::publishStatus(const std::string& state, const std::string& detail) {
    const std::string key = state + "|" + detail;
    if (key == lastPublishedStatus_) return;
    lastPublishedStatus_ = key;
    writeStatus(state, detail);
    logInfo("STARTUP][LOGINWINDOW_STATUS", "state=" + state + " " + detail);
}

void LoginWindowHelperController::start() {
    const std::string pid = std::to_string(dependencies_.pid);
    logInfo(diagnosticTag,
            "stage=LOGIN:S01 helper-process-start pid=" + pid + " uid=" + std::to_string(dependencies_.uid) +
                " euid=" + std::to_string(dependencies_.euid) + " gid=" + std::to_string(dependencies_.gid));
    if (dependencies_.isPauseActive(configuration_)) {
        logMessage("WARN", "STARTUP][DEBUG", "loginwindow helper suppressed action=exit-success");
        exit();
        return;
    }
    if (!validateConfiguration()) return;
    logInfo(diagnosticTag, "stage=LOGIN:S02 config-valid user=" + configuration_->username +
                               " enabled=" + flagText(configuration_->enabled) +
                               " bundle=" + orDash(configuration_->bundlePath) +
                               " version=" + orDash(configuration_->appVersion) +
                               " keepalive=" + flagText(dependencies_.keepAliveMarkerExists()));
    const bool preflight = dependencies_.screenCapturePreflight();
    logInfo(diagnosticTag, "stage=LOGIN:S03 permission-context euid=" + std::to_string(dependencies_.euid) +
                               " " + dependencies_.permissionSummary() +
                               " screen_preflight=" + flagText(preflight) +
                               " policy=no-tcc-prompt-in-loginwindow note=root-loginwindow-diagnostic "
                               "actual_capture_probe-follows=1");
    if (!preflight) {
        logMessage("WARN", diagnosticTag,
                   "stage=LOGIN:W01 screen-recording-preflight-denied action=do-not-prompt-loginwindow "
                   "desktop-ui-must-request-after-login");
    }
    resetLoginWindowEpoch(configuration_);
    writeLoginWindowHelperPIDMarker(dependencies_.pid, configuration_);
    logInfo(loginWindowTag, "helper start pid=" + pid + " uid=" + std::to_string(dependencies_.uid) +
                                " euid=" + std::to_string(dependencies_.euid) +
                                " gid=" + std::to_string(dependencies_.gid) + " session=LoginWindow bundle=" +
                                dependencies_.ownBundlePath() + " log=" + dependencies_.currentLogFilePath());
    writeStatus("PROCESS_STARTED", "pid=" + pid + " euid=" + std::to_string(dependencies_.euid));
    logDisplayEnvironment("launch");
    std::weak_ptr<LoginWindowHelperController> weak = weak_from_this();
    dependencies_.executor->post([weak] {
        if (auto controller = weak.lock()) controller->probeCaptureAPI("launch");
    });
    dependencies_.usbRefresh(true);
    tick("launch");
    if (stopping_) return;
    startTicking(tickSeconds);
}

bool LoginWindowHelperController::validateConfiguration() {
    if (!configuration_) {
        logMessage("ERROR", diagnosticTag,
                   "stage=LOGIN:E01 missing-enabled-user-configuration action=exit-success");
        logMessage("ERROR", loginWindowTag, "missing enabled user configuration action=exit-success");
        exit();
        return false;
    }
    const std::string current = standardizedPath(dependencies_.ownBundlePath());
    if (acceptsRunningBundle(*configuration_, current, loginWindowTag)) return true;
    logMessage("WARN", diagnosticTag, "stage=LOGIN:E02 stale-registered-path action=exit-success");
    logMessage("WARN", loginWindowTag, staleRegisteredPathText(*configuration_, current));
    exit();
    return false;
}

void LoginWindowHelperController::tick(const std::string& reason) {
    if (stopping_) return;
    if (dependencies_.isPauseActive(configuration_)) {
        stop("development background pause");
        return;
    }
    if (deferredTerminationSignal_) {
        if (!dependencies_.keepAliveMarkerExists()) {
            stop("startup disabled while SIGTERM was deferred");
            return;
        }
        if (now() - deferredAt_ >= deferredTerminationLimitSeconds) {
            stop("SIGTERM deferral limit reached after 15s");
            return;
        }
    }
    const ConsoleUserSnapshot session = dependencies_.consoleUser();
    if (!lastSession_ || *lastSession_ != session) {
        logInfo(loginWindowTag, "console transition reason=" + reason +
                                    " old=" + (lastSession_ ? loginWindowSessionText(*lastSession_) : "-") +
                                    " new=" + loginWindowSessionText(session));
        lastSession_ = session;
    }
    if (dependencies_.uiHandoffRequest(configuration_)) {
        logInfo(
            handoffTag,
            "desktop UI ready; loginwindow helper may exit without session transfer or peer notification");
        stop("explicit UI ownership request");
        return;
    }
    if (isGraphicalUser(session)) {
        if (!graphicalUserDetectedAt_) {
            graphicalUserDetectedAt_ = now();
            logInfo(handoffTag,
                    "graphical user active; keep helper alive until desktop UI requests ownership user=" +
                        session.username + " policy=no-gap-no-session-transfer");
        }
        if (now() - lastUIReadyWaitLog_ >= uiReadyWaitLogSeconds) {
            lastUIReadyWaitLog_ = now();
            logInfo(handoffTag, "waiting for desktop UI ready request helper_session_kept=1 age_ms=" +
                                    millisecondsText(now() - *graphicalUserDetectedAt_));
        }
    } else {
        graphicalUserDetectedAt_.reset();
    }
    const bool networkReady = preferredDiscoveryCandidate(dependencies_.interfaceCandidates()).has_value();
    if (networkReady) {
        if (!didLogNetworkReady_) {
            didLogNetworkReady_ = true;
            logInfo(diagnosticTag,
                    "stage=LOGIN:S06 direct-network-ready interface=10.x "
                    "action=remote-discovery-control-can-bind");
        }
    } else if (isAtLoginWindow(session)) {
        dependencies_.usbRefresh(false);
    }
    if (!serviceRunning_) startPipeline(networkReady);
    if (serviceRunning_ && networkReady) {
        if (!didLogKVMReady_) {
            didLogKVMReady_ = true;
            logInfo(diagnosticTag,
                    "stage=LOGIN:S09 loginwindow-ready network=10.x ports=5000,5002,5003 "
                    "waiting=remote-control-request");
        }
        publishStatus("READY",
                      "pid=" + std::to_string(dependencies_.pid) + " network=10.x ports=5000,5002,5003");
    }
    if (now() - lastDisplayProbe_ >= displayProbeSeconds) {
        lastDisplayProbe_ = now();
        logDisplayEnvironment("periodic");
    }
    if (now() - lastHeartbeat_ >= heartbeatSeconds) {
        lastHeartbeat_ = now();
        logInfo(loginWindowTag,
                "heartbeat " + loginWindowSessionText(session) +
                    " controlled_service=" + flagText(serviceRunning_) +
                    " ui_request=0 display=" + dependencies_.displayEnvironment().fingerprint);
    }
}

void LoginWindowHelperController::startPipeline(bool networkReady) {
    clearUIHandoffMarkers(configuration_);
    serviceRunning_ = true;
    const std::vector<uint16_t> occupied = dependencies_.occupiedPorts();
    logInfo(diagnosticTag, "stage=LOGIN:S07 kvm-pipeline-start network_ready=" + flagText(networkReady) +
                               " occupied=" + portListText(occupied, "none"));
    logInfo(handoffTag, "loginwindow KVM process start immediate occupied_snapshot=" +
                            portListText(occupied, "none") + " policy=per-listener-retry");
    const std::string pid = std::to_string(dependencies_.pid);
    writeStatus("KVM_STARTING", "pid=" + pid + " network=waiting listeners=retry");
    dependencies_.pipeline->start(false);
    logInfo(
        diagnosticTag,
        "stage=LOGIN:S08 kvm-pipeline-running discovery=starting control=starting video=armed input=armed");
    publishStatus("KVM_RUNNING", "pid=" + pid + " video=starting input=starting");
}

void LoginWindowHelperController::stop(const std::string& reason) {
    if (stopping_) return;
    stopping_ = true;
    timer_.cancel();
    const std::string pid = std::to_string(dependencies_.pid);
    writeStatus("STOPPING", "pid=" + pid + " reason=" + reason + " previous=" + lastPublishedStatus_);
    if (serviceRunning_) {
        logInfo(diagnosticTag, "stage=LOGIN:S11 handoff-stop reason=" + reason);
        logInfo(handoffTag, "loginwindow helper releasing ports action=stop reason=" + reason);
        dependencies_.pipeline->stop();
        serviceRunning_ = false;
    }
    std::weak_ptr<LoginWindowHelperController> weak = weak_from_this();
    dependencies_.executor->post([weak, reason] {
        auto controller = weak.lock();
        if (!controller) return;
        controller->dependencies_.waitForPortRelease([weak, reason](const ServicePortReleaseResult& result) {
            if (auto controller = weak.lock()) controller->finishStop(reason, result);
        });
    });
}

void LoginWindowHelperController::finishStop(const std::string& reason,
                                             const ServicePortReleaseResult& result) {
    if (result.released) {
        logInfo(handoffTag, "loginwindow helper port release verified ports=5000,5002,5003 elapsed_ms=" +
                                std::to_string(result.elapsedMilliseconds));
        writeBootPortsReleased(configuration_, reason);
    } else {
        logMessage(
            "ERROR", handoffTag,
            "loginwindow helper port release timeout occupied=" + portListText(result.occupiedPorts, "") +
                " elapsed_ms=" + std::to_string(result.elapsedMilliseconds) +
                " action=exit-to-force-kernel-close");
        dependencies_.portOwnerDiagnostic("loginwindow-release-timeout");
    }
    dependencies_.removePIDMarker(dependencies_.pid, configuration_);
    writeStatus("STOPPED_AFTER_HANDOFF", "pid=" + std::to_string(dependencies_.pid) + " reason=" + reason +
                                             " ports_free=" + flagText(result.released) +
                                             " previous=" + lastPublishedStatus_);
    logInfo(loginWindowTag,
            "helper exit-success reason=" + reason + " ports_free=" + flagText(result.released));
    exit();
}

void LoginWindowHelperController::handleTerminationSignal(int signal) {
    if (stopping_) return;
    if (signal != SIGTERM) {
        stop("signal " + std::to_string(signal));
        return;
    }
    const ConsoleUserSnapshot session = dependencies_.consoleUser();
    const bool request = dependencies_.uiHandoffRequest(configuration_);
    if (!dependencies_.keepAliveMarkerExists() || request) {
        stop("signal 15");
        return;
    }
    if (!isGraphicalUser(session) && !graphicalUserDetectedAt_) {
        stop("signal 15");
        return;
    }
    // A user is logging in: the desktop application will ask for the ports soon.
    if (!graphicalUserDetectedAt_) graphicalUserDetectedAt_ = now();
    if (deferredTerminationSignal_) return;
    deferredTerminationSignal_ = SIGTERM;
    deferredAt_ = now();
    logMessage("WARN", handoffTag,
               "SIGTERM deferred during LoginWindow->Aqua transition user=" + session.username +
                   " action=keep-helper-until-ui-ready-or-15s");
    publishStatus("DESKTOP_HANDOFF_WAIT",
                  "pid=" + std::to_string(dependencies_.pid) + " signal=15 user=" + session.username);
}

void LoginWindowHelperController::logDisplayEnvironment(const std::string& reason) {
    const LoginWindowDisplayEnvironment environment = dependencies_.displayEnvironment();
    const std::string values = "cg_status=" + std::to_string(environment.status) +
                               " cg_count=" + std::to_string(environment.count) +
                               " ns_count=" + std::to_string(environment.screenCount) +
                               " main_id=" + std::to_string(environment.mainID);
    if (reason == "launch") logInfo(diagnosticTag, "stage=LOGIN:S04 display-probe " + values);
    logInfo(loginWindowTag, "display environment reason=" + reason + " " + values +
                                " fingerprint=" + environment.fingerprint + " active=[" +
                                join(environment.displays, " | ") + "]");
}

void LoginWindowHelperController::probeCaptureAPI(const std::string& reason) {
    const CaptureContentProbe probe = dependencies_.captureContent();
    if (probe.ok) {
        const std::string counts = "displays=" + std::to_string(probe.displays) +
                                   " windows=" + std::to_string(probe.windows) +
                                   " applications=" + std::to_string(probe.applications);
        if (reason == "launch")
            logInfo(diagnosticTag, "stage=LOGIN:S05 capture-api-probe result=ok " + counts);
        logInfo(loginWindowTag, "capture probe reason=" + reason + " " + counts);
        return;
    }
    if (reason == "launch") {
        logMessage("ERROR", diagnosticTag,
                   "stage=LOGIN:E03 capture-api-probe result=failed error=" + probe.error);
    }
    logMessage("ERROR", loginWindowTag, "capture probe failed reason=" + reason + " error=" + probe.error);
}

}  // namespace kavro
