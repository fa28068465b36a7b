#include "services/boot/BootServiceController.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "services/RoleSupport.h"
#include "startup/ProcessRole.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupFolder.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

constexpr const char* bootTag = "STARTUP][BOOT";
constexpr const char* diagnosticTag = "STARTUP][BOOT_DIAG";
constexpr const char* handoffTag = "STARTUP][BOOT][HANDOFF";
constexpr const char* uiRepairTag = "STARTUP][BOOT][UI_REPAIR";
constexpr const char* rootRepairTag = "STARTUP][BOOT][ROOT_REPAIR";
constexpr const char* loginRepairTag = "STARTUP][BOOT][LOGIN_REPAIR";

// The non-empty outputs of the runs, joined.
std::string detail(const std::vector<platform::ServiceControlResult>& runs) {
    std::vector<std::string> parts;
    for (const auto& run : runs) {
        const std::string text = run.launched ? run.output : run.launchError;
        if (!text.empty()) parts.push_back(text);
    }
    return join(parts, " | ");
}

// Loads, enables and starts the job in the domain; the outcome as the repair lines report it.
std::string reloadJob(platform::ServiceJobControl& control, const platform::ServiceJob& job,
                      const platform::ServiceDomain& domain) {
    constexpr double timeout = BootServiceController::serviceControlTimeoutSeconds;
    const auto bootstrap = control.load(domain, timeout);
    const auto enable = control.enable(job, domain, timeout);
    const auto kickstart = control.kickstart(job, domain, true, timeout);
    return "bootstrap=" + flagText(bootstrap.succeeded()) + " enable=" + flagText(enable.succeeded()) +
           " kickstart=" + flagText(kickstart.succeeded()) +
           " detail=" + detail({bootstrap, enable, kickstart});
}

}  // namespace

std::string bootSessionSummary(const ConsoleUserSnapshot& snapshot) {
    return "user=" + (snapshot.username.empty() ? std::string("-") : snapshot.username) +
           " uid=" + std::to_string(snapshot.uid) + " gid=" + std::to_string(snapshot.gid) +
           " graphical=" + flagText(isGraphicalUser(snapshot));
}

bool isLoginWindowRoleProcess(const platform::ProcessInfo& process) {
    for (const char* option :
         {loginWindowHelperOption, loginWindowGraphicsOwnerOption, loginWindowGraphicsProbeOption}) {
        if (std::find(process.arguments.begin(), process.arguments.end(), option) != process.arguments.end())
            return true;
    }
    return false;
}

void BootServiceController::start() {
    logInfo(diagnosticTag, "stage=BOOT:S01 process-start pid=" + std::to_string(dependencies_.pid) +
                               " uid=" + std::to_string(dependencies_.uid) +
                               " euid=" + std::to_string(dependencies_.euid));
    restoreStartupMarker();
    logBootDiagnostic("BOOT:S02", "launch");
    if (!exitIfSuppressed("launch")) return;
    if (!validateRegisteredBundle()) return;
    repairUISupervisorAgent("boot-service-start");
    repairRootServerDaemon("boot-service-start");
    dependencies_.removeBootServicePIDMarker(configuration_);
    logInfo(bootTag, "daemon start pid=" + std::to_string(dependencies_.pid) +
                         " euid=" + std::to_string(dependencies_.euid) +
                         " configured_user=" + (configuration_ ? configuration_->username : "-") +
                         " configured_home=" + (configuration_ ? configuration_->homeDirectory : "-") +
                         " role=coordinator-only log=" + dependencies_.currentLogFilePath());
    // The probe may run a tool; both lines report the one answer.
    const std::string encryption = dependencies_.diskEncryptionStatusOutput();
    logInfo("STARTUP][PREBOOT", "Disk encryption " + encryption);
    logInfo(diagnosticTag, "stage=BOOT:S03 disk-encryption " + encryption);
    tick("launch");
    if (exited_) return;
    startTicking(tickSeconds);
}

void BootServiceController::restoreStartupMarker() {
    if (!configuration_ || !configuration_->enabled) return;
    const std::string path = serverKeepAliveMarkerPath();
    if (serverKeepAliveMarkerExists()) {
        logInfo(diagnosticTag, "stage=BOOT:S01A startup-marker-present path=" + path + " action=none");
        return;
    }
    const KeepAliveMarkerResult result = setServerKeepAliveMarker(true);
    if (result.success) {
        logMessage("WARN", diagnosticTag,
                   "stage=BOOT:S01A startup-marker-restored path=" + path + " detail=" + result.detail +
                       " action=wake-pathstate-services");
    } else {
        logMessage("ERROR", diagnosticTag,
                   "stage=BOOT:E00 startup-marker-restore-failed path=" + path + " detail=" + result.detail);
    }
}

void BootServiceController::logBootDiagnostic(const std::string& stage, const std::string& reason) {
    std::string configPath = "-";
    if (configuration_) {
        configPath =
            joinPath(Paths::startupDirectory(configuration_->homeDirectory), Paths::startupRecordFileName);
    }
    auto& manager = *dependencies_.serviceManager;
    const platform::ServiceJob loginJob = startupJob(loginWindowSystemAgentLabel);
    const std::string loginPath = manager.definitionPath(loginJob);
    const std::optional<platform::ServiceDefinition> login = manager.readDefinition(loginPath);
    const std::string executable = configuredExecutable();
    logInfo(diagnosticTag,
            "stage=" + stage + " reason=" + reason +
                " config_loaded=" + flagText(configuration_.has_value()) + " config_enabled=" +
                flagText(configuration_ && configuration_->enabled) + " config_path=" + configPath +
                " config_exists=" + flagText(configuration_ && pathExists(configPath)) +
                " keepalive=" + flagText(serverKeepAliveMarkerExists()) +
                " login_plist=" + flagText(pathExists(loginPath)) + " login_session=" +
                (login && !login->sessionTypes.empty() ? join(login->sessionTypes, ",") : "-") +
                " login_program=" +
                (login && !login->programArguments.empty() ? login->programArguments[0] : "-") +
                " installer_managed=" +
                (login && login->installerManaged ? flagText(*login->installerManaged) : std::string("-")) +
                " server_exec=" + flagText(::access(executable.c_str(), X_OK) == 0));
}

bool BootServiceController::exitIfSuppressed(const std::string& reason) {
    if (!dependencies_.isPauseActive(configuration_)) return true;
    logMessage("WARN", "STARTUP][DEBUG",
               "boot coordinator suppressed reason=" + reason +
                   " action=exit-success pid=" + std::to_string(dependencies_.pid));
    exit();
    return false;
}

bool BootServiceController::validateRegisteredBundle() {
    if (!configuration_) {
        logMessage("ERROR", bootTag, "missing enabled user configuration action=exit-success");
        exit();
        return false;
    }
    const std::string current = standardizedPath(dependencies_.ownBundlePath());
    if (acceptsRunningBundle(*configuration_, current, bootTag)) return true;
    logMessage("WARN", bootTag, staleRegisteredPathText(*configuration_, current));
    exit();
    return false;
}

void BootServiceController::handleTerminationSignal(int signal) {
    if (exited_) return;
    logInfo(bootTag, "daemon exit signal=" + std::to_string(signal));
    exit();
}

void BootServiceController::tick(const std::string& reason) {
    if (exited_) return;
    if (!exitIfSuppressed(reason)) return;
    repairRootServerDaemon(reason);
    const ConsoleUserSnapshot session = dependencies_.consoleUser();
    if (!lastSession_ || *lastSession_ != session) {
        logInfo(bootTag, "console transition reason=" + reason +
                             " old=" + (lastSession_ ? bootSessionSummary(*lastSession_) : "-") +
                             " new=" + bootSessionSummary(session));
        const std::optional<ConsoleUserSnapshot> previous = lastSession_;
        lastSession_ = session;
        logInfo(diagnosticTag,
                "stage=BOOT:S04 console-session reason=" + reason + " " + bootSessionSummary(session));
        if (isGraphicalUser(session)) {
            if (!previous || previous->uid != session.uid) {
                lastHelperStopPID_.reset();
                graphicalUserDetectedAt_ = now();
                loginWindowDetectedAt_.reset();
                didPublishHelperStarting_ = false;
                logInfo(handoffTag,
                        "graphical user active target=UI desktop KVM "
                        "action=wait-for-ui-ready-before-helper-exit");
            }
        } else {
            lastHelperStopPID_.reset();
            graphicalUserDetectedAt_.reset();
            loginWindowDetectedAt_ = now();
            didPublishHelperStarting_ = false;
        }
    }

    const std::optional<int32_t> helper = dependencies_.loginWindowHelperPID(configuration_);
    const bool request = dependencies_.uiHandoffRequest(configuration_);
    if (!didLogInitialHelperState_ || helper != lastDiagnosticHelperPID_) {
        didLogInitialHelperState_ = true;
        lastDiagnosticHelperPID_ = helper;
        const std::string status = dependencies_.readLoginWindowStatus(configuration_).value_or("-");
        if (helper) {
            logInfo(diagnosticTag, "stage=BOOT:S05 loginwindow-helper-observed pid=" +
                                       std::to_string(*helper) + " status=" + status);
        } else {
            const double age = loginWindowDetectedAt_ ? std::max(0.0, now() - *loginWindowDetectedAt_) : 0.0;
            logInfo(diagnosticTag,
                    "stage=BOOT:S05 loginwindow-helper-pending session=" + bootSessionSummary(session) +
                        " status=" + status + " launch_age_ms=" + millisecondsText(age) + " grace_ms=5000");
        }
    }

    if (isGraphicalUser(session)) {
        ensureUISupervisorLoaded(session, reason);
        if (exited_) return;
        if (helper) {
            const double age = graphicalUserDetectedAt_ ? now() - *graphicalUserDetectedAt_ : 0.0;
            if (request) {
                signalHelper(*helper, age);
            } else if (now() - lastUIReadyWaitLog_ >= uiReadyWaitLogSeconds) {
                lastUIReadyWaitLog_ = now();
                logInfo(handoffTag, "helper retained while desktop UI starts pid=" + std::to_string(*helper) +
                                        " age_ms=" + millisecondsText(age));
            }
            didPublishHelperStarting_ = false;
        }
    } else if (helper) {
        didPublishHelperStarting_ = false;
    } else {
        loginWindowGrace(session, reason);
    }

    if (now() - lastHeartbeat_ >= heartbeatSeconds) {
        lastHeartbeat_ = now();
        logInfo(bootTag, "heartbeat " + bootSessionSummary(session) + " helper_pid=" +
                             (helper ? std::to_string(*helper) : "-") + " ui_request=" + flagText(request) +
                             " role=coordinator-only loginwindow_status=" +
                             dependencies_.readLoginWindowStatus(configuration_).value_or("-"));
    }
}

void BootServiceController::signalHelper(int32_t pid, double age) {
    if (lastHelperStopPID_ == pid) return;
    // Only a process that plays one of the login-window roles of this installation is told to end.
    const auto process = dependencies_.processes->process(pid);
    if (!process || !isLoginWindowRoleProcess(*process)) return;
    lastHelperStopPID_ = pid;
    errno = 0;
    const bool sent = dependencies_.processes->signal(pid, SIGTERM, kavroExecutableName);
    const int error = sent ? 0 : (errno != 0 ? errno : ESRCH);
    logMessage("WARN", handoffTag,
               "action=signal-loginwindow-helper pid=" + std::to_string(pid) +
                   " trigger=ui-ready age_ms=" + millisecondsText(age) + " result=" + (sent ? "0" : "-1") +
                   " errno=" + std::to_string(error));
    logInfo(diagnosticTag,
            "stage=BOOT:S06 desktop-handoff helper_pid=" + std::to_string(pid) + " trigger=ui-ready");
}

void BootServiceController::loginWindowGrace(const ConsoleUserSnapshot&, const std::string& reason) {
    if (!loginWindowDetectedAt_) loginWindowDetectedAt_ = now();
    const double age = std::max(0.0, now() - *loginWindowDetectedAt_);
    const std::string pid = std::to_string(dependencies_.pid);
    if (age < loginWindowHelperStartupGrace) {
        if (didPublishHelperStarting_) return;
        didPublishHelperStarting_ = true;
        logInfo(bootTag, "loginwindow active; helper launch grace in progress age_ms=" +
                             millisecondsText(age) + " grace_ms=5000 action=wait");
        dependencies_.writeLoginWindowStatus(configuration_, "HELPER_STARTING",
                                             "boot_pid=" + pid + " grace_ms=5000 action=launchagent-wait");
        return;
    }
    if (now() - lastMissingHelperWarning_ < missingHelperWarningSeconds) return;
    lastMissingHelperWarning_ = now();
    observeLoginWindowJobs(reason);
    logMessage("WARN", bootTag,
               "loginwindow active but helper is not running after startup grace age_ms=" +
                   millisecondsText(age) + " action=auto-repair-loginwindow-launchagent");
    logBootDiagnostic("BOOT:E01", "loginwindow-helper-missing-after-grace");
    dependencies_.writeLoginWindowStatus(
        configuration_, "HELPER_MISSING",
        "boot_pid=" + pid + " age_ms=" + millisecondsText(age) + " action=launchagent-wait");
}

std::string BootServiceController::configuredExecutable() const {
    return uiSupervisorExecutablePath(configuration_ ? configuration_->bundlePath : std::nullopt,
                                      dependencies_.ownBundlePath);
}

platform::ServiceDomain BootServiceController::userDomain(const ConsoleUserSnapshot& session) const {
    return platform::ServiceDomain::user(session.uid, session.username);
}

void BootServiceController::repairUISupervisorAgent(const std::string& trigger) {
    if (didPrepareUISupervisorDefinition_) return;
    didPrepareUISupervisorDefinition_ = true;
    if (!configuration_ || !configuration_->enabled) {
        logInfo(uiRepairTag,
                "definition repair skipped reason=configuration-disabled-or-missing trigger=" + trigger);
        return;
    }
    if (!configuration_->bundlePath || configuration_->bundlePath->empty()) {
        logMessage("WARN", uiRepairTag, "definition repair skipped reason=missing-bundle-path");
        return;
    }
    const std::string executable = configuredExecutable();
    if (::access(executable.c_str(), X_OK) != 0) {
        logMessage("ERROR", uiRepairTag, "definition repair failed executable-not-ready path=" + executable);
        return;
    }
    auto& manager = *dependencies_.serviceManager;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& file : manager.definitionFiles(startupJob(userUISupervisorAgentLabel), executable))
        files.emplace_back(file.name, file.text);
    const std::string path = uiSupervisorDefinitionPath(manager, configuration_->homeDirectory, executable);
    // Root writes into the user's home: no link below it is followed, and the files are the user's.
    if (auto failure = writeUserFiles(*configuration_, Paths::userServiceRelativePath, files)) {
        logMessage("ERROR", uiRepairTag,
                   "definition repair failed error=" + failure->description + " path=" + path);
        return;
    }
    logInfo(uiRepairTag, "user supervisor definition ready trigger=" + trigger + " path=" + path +
                             " uid=" + std::to_string(configuration_->uid) + " executable=" + executable +
                             " policy=RunAtLoad+PathState");
}

void BootServiceController::repairRootServerDaemon(const std::string& trigger) {
    if (!configuration_ || !configuration_->enabled) return;
    if (now() - lastRootServerRepair_ < rootServerRepairSeconds) return;
    lastRootServerRepair_ = now();
    auto& control = *dependencies_.jobControl;
    const platform::ServiceJob job = startupJob(usbServerJobLabel);
    const auto domain = platform::ServiceDomain::machine();
    if (control.isLoaded(job, domain, serviceControlTimeoutSeconds).succeeded()) return;
    auto& manager = *dependencies_.serviceManager;
    const std::string path = manager.packageInstalledDefinition(job).value_or(manager.definitionPath(job));
    if (!pathExists(path)) {
        logMessage("ERROR", rootRepairTag, "root server plist missing path=" + path + " trigger=" + trigger);
        return;
    }
    logMessage("WARN", rootRepairTag,
               "root server auto-repair trigger=" + trigger + " " + reloadJob(control, job, domain));
}

void BootServiceController::ensureUISupervisorLoaded(const ConsoleUserSnapshot& session,
                                                     const std::string& trigger) {
    if (!configuration_ || !configuration_->enabled || !isGraphicalUser(session) ||
        session.uid != configuration_->uid) {
        return;
    }
    auto& control = *dependencies_.jobControl;
    const auto domain = userDomain(session);
    const std::string domainName = "user@" + std::to_string(session.uid);
    if (!control.isDomainReady(domain, serviceControlTimeoutSeconds).succeeded()) {
        if (now() - lastUIReadyWaitLog_ >= uiReadyWaitLogSeconds) {
            lastUIReadyWaitLog_ = now();
            logInfo(uiRepairTag, "user service manager not ready domain=" + domainName +
                                     " trigger=" + trigger + " action=defer-helper-retained");
        }
        return;
    }
    if (now() - lastUISupervisorRepair_ < uiSupervisorRepairSeconds) return;
    lastUISupervisorRepair_ = now();
    repairUISupervisorAgent("aqua-session");
    const platform::ServiceJob job = startupJob(userUISupervisorAgentLabel);
    const std::string path = uiSupervisorDefinitionPath(
        *dependencies_.serviceManager, configuration_->homeDirectory, configuredExecutable());
    if (!pathExists(path)) {
        didPrepareUISupervisorDefinition_ = false;
        repairUISupervisorAgent("missing-plist-retry");
        return;
    }
    if (control.isLoaded(job, domain, serviceControlTimeoutSeconds).succeeded()) return;
    logMessage("WARN", uiRepairTag,
               "supervisor auto-repair trigger=" + trigger + " " + reloadJob(control, job, domain));
}

void BootServiceController::observeLoginWindowJobs(const std::string& trigger) {
    if (now() - lastLoginWindowHelperRepair_ < loginWindowObservationSeconds) return;
    lastLoginWindowHelperRepair_ = now();
    auto& manager = *dependencies_.serviceManager;
    const bool helper = pathExists(manager.definitionPath(startupJob(loginWindowSystemAgentLabel)));
    const bool graphics = pathExists(manager.definitionPath(loginWindowGraphicsAgentJob()));
    logInfo(loginRepairTag,
            "trigger=" + trigger + " action=observe-launchd-owned-loginwindow-jobs helper_plist=" +
                flagText(helper) + " graphics_plist=" + flagText(graphics) + " manual_gui0_bootstrap=0");
}

}  // namespace kavro
