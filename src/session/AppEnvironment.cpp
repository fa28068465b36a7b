#include "session/AppEnvironment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "base/Paths.h"
#include "platform/Displays.h"
#include "platform/UserDefaults.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"
#include "startup/LocalPeerIdentity.h"
#include "startup/ProcessRole.h"

namespace kavro {

namespace {

std::string machineText(bool release) {
    utsname names{};
    if (::uname(&names) != 0) return "-";
    return release ? std::string(names.sysname) + " " + names.release : names.machine;
}

}  // namespace

VideoQualityMode storedVideoQualityMode() {
    const auto value = platform::UserDefaults::standard().value(videoQualityModeDefaultsKey);
    const bool ultra = value && value->is_number_integer() && value->get<int64_t>() == 1;
    return ultra ? VideoQualityMode::ultra : VideoQualityMode::standard;
}

std::shared_ptr<AppEnvironment> AppEnvironment::create(AppEnvironmentMode mode,
                                                       const std::optional<std::string>& peerIDSuffix,
                                                       AppEnvironmentDependencies dependencies) {
    std::shared_ptr<AppEnvironment> environment(new AppEnvironment(mode, peerIDSuffix, dependencies));
    environment->wire(dependencies);
    return environment;
}

AppEnvironment::AppEnvironment(AppEnvironmentMode mode, const std::optional<std::string>& peerIDSuffix,
                               AppEnvironmentDependencies dependencies)
    : usbServerStatus(KAVROUSBServerStatus::offline()),
      sessionServerStatus(KAVROSessionServerStatus::offline()),
      permissionReport(PermissionReport::current()),
      videoQualityMode(VideoQualityMode::standard),
      mode_(mode),
      localIdentity_(makeLocalPeerIdentity(peerIDSuffix)),
      runtimeStore_(std::make_shared<RuntimeStore>()),
      sessionController_(
          SessionController::create(runtimeStore_, localIdentity_, std::move(dependencies.session))) {}

void AppEnvironment::wire(AppEnvironmentDependencies& dependencies) {
    std::weak_ptr<AppEnvironment> weakEnvironment = weak_from_this();
    std::weak_ptr<SessionController> weakSession = sessionController_;

    VideoChannelHooks hooks;
    hooks.sessionController = weakSession;
    hooks.firstFrameSent = [weakEnvironment, mode = mode_](SessionGeneration generation) {
        if (auto environment = weakEnvironment.lock()) {
            environment->handleFirstVideoFrameSent(generation);
        } else if (mode == AppEnvironmentMode::loginWindowHelper) {
            logInfo("STARTUP][LOGIN_DIAG", "stage=LOGIN:S10 first-video-frame-sent generation=" +
                                               std::to_string(generation.rawValue) +
                                               " result=remote-login-screen-visible");
        }
    };
    videoPipelines_ = dependencies.videoPipelines ? dependencies.videoPipelines(runtimeStore_, hooks)
                                                  : makeVideoPipelines(runtimeStore_, hooks);
    pipelineCoordinator_ = std::make_shared<SessionPipelineCoordinator>(
        videoPipelines_.controller, videoPipelines_.controlled,
        mode_ == AppEnvironmentMode::loginWindowHelper ? ControlledPipelineProfile::loginWindowMinimal
                                                       : ControlledPipelineProfile::full);
    sessionController_->setPipelineCoordinator(pipelineCoordinator_);

    if (mode_ != AppEnvironmentMode::userInterface) {
        // In mode ui the main window is minimised here once the window coordinator exists.
        sessionController_->setControlledConnectedHandler([tag = backgroundTag(), mode = mode_] {
            logInfo(tag, "remote controller connected while background controlled service owns session");
            if (mode == AppEnvironmentMode::loginWindowHelper) {
                logInfo("STARTUP][LOGIN_DIAG",
                        "stage=LOGIN:S09_CONTROLLED remote-controller-connected waiting=first-video-frame");
            }
        });
    }

    discoveryController_ = DiscoveryController::create(
        runtimeStore_, localIdentity_,
        [weakSession](const DiscoveryControlMessage& message, const std::string& source) {
            if (auto session = weakSession.lock()) {
                session->handleControlMessage(IncomingControlEnvelope{source, message}, "udp-fallback");
            }
        },
        [weakSession](const std::optional<LocalNetworkInterfaceSnapshot>& interface) {
            if (auto session = weakSession.lock()) session->updateLocalInterface(interface);
        },
        [weakSession](const DiscoveredPeerSnapshot& peer) {
            if (auto session = weakSession.lock()) session->handlePeerLost(peer);
        },
        std::move(dependencies.discovery));

    diagnosticsController_ =
        std::make_unique<DiagnosticsController>(runtimeStore_, dependencies.diagnosticsExecutor);

    sessionController_->setVideoQualityHandler(
        [weakEnvironment](VideoQualityMode mode, const std::string& message) {
            if (auto environment = weakEnvironment.lock()) environment->setVideoQualityMode(mode, message);
        });
    const VideoQualityMode stored = storedVideoQualityMode();
    videoQualityMode.set(stored);
    sessionController_->setDesiredVideoQuality(stored);
}

std::string AppEnvironment::backgroundTag() const {
    switch (mode_) {
        case AppEnvironmentMode::userInterface:
            return "";
        case AppEnvironmentMode::bootService:
            return "STARTUP][BOOT";
        case AppEnvironmentMode::loginWindowHelper:
            return "STARTUP][LOGINWINDOW";
        case AppEnvironmentMode::sessionServerUser:
            return "SERVER][SESSION";
    }
    return "";
}

void AppEnvironment::start(bool /*launchAtLogin*/) {
    if (started_) return;
    started_ = true;
    configureProcessLogging(kavroBuildVersion);
    logInfo("APP", std::string("start version=") + kavroBuildVersion + " pid=" + std::to_string(::getpid()) +
                       " mode=" + rawString(mode_) + " bundle=" + ownBundleIdentifier() +
                       " arch=" + machineText(false) + " os=" + machineText(true));
    logInfo("APP", std::string("log_mode=shared-single-file diagnostics=") +
                       (isDiagnosticModeEnabled() ? "extended" : "standard") +
                       " log=" + currentLogFilePath() + " home=" + Paths::homeDirectory());
    if (mode_ == AppEnvironmentMode::userInterface) {
        // The USB link client and its attach watch, the virtual screen, the
        // lifecycle controller and the permission monitor start here as well
        // once they exist.
        sessionServerStatus.set(KAVROSessionServerStatus::offline());
        sessionController_->start();
        discoveryController_->start();
        diagnosticsController_->start();
        logInfo("STARTUP][HANDOFF", "desktop ownership=ui session_server=disabled usb_root=on-demand");
        return;
    }
    sessionController_->start();
    discoveryController_->start();
    const PermissionReport report = PermissionReport::current();
    runtimeStore_->set(&RuntimeSnapshot::permission, report.permissionState());
    logInfo(backgroundTag(), "controlled pipeline start permission=" + report.summary() +
                                 " display=" + platform::currentDisplayFingerprint().description());
}

void AppEnvironment::stop() {
    if (!started_) return;
    started_ = false;
    if (mode_ == AppEnvironmentMode::userInterface) {
        sessionServerStatus.set(KAVROSessionServerStatus::offline());
        usbServerStatus.set(KAVROUSBServerStatus::offline());
        diagnosticsController_->stop();
    }
    sessionController_->stop();
    discoveryController_->stop();
    logInfo("APP", "stop complete mode=" + rawString(mode_));
    flushLogQueue();
}

void AppEnvironment::mainButtonPressed() {
    const RuntimeSnapshot& snapshot = runtimeStore_->snapshot();
    const auto selected = snapshot.discoveryInventory.selectedPeer();
    logInfo("UI", "main button pressed session=" + rawString(snapshot.session) +
                      " selected_peer=" + (selected ? selected->ipAddress : std::string("-")));
    switch (runtimeStore_->snapshot().session) {
        case SessionState::connectingController:
        case SessionState::connectingControlled:
        case SessionState::waitingFirstVideo:
        case SessionState::connectedController:
        case SessionState::connectedControlled:
        case SessionState::reconnecting:
            sessionController_->disconnect("local user", true, "mainButtonPressed()");
            break;
        case SessionState::idle:
        case SessionState::discovering:
        case SessionState::peerFound:
        case SessionState::error:
            sessionController_->connectSelectedPeer();
            break;
        case SessionState::disconnecting:
            break;
    }
}

void AppEnvironment::disconnect(const std::string& reason) {
    logMessage("INFO", "UI", "disconnect action");
    sessionController_->disconnect(reason, true, "disconnect(reason:)");
}

void AppEnvironment::setVideoQualityMode(VideoQualityMode mode, const std::string& /*message*/) {
    videoQualityMode.set(mode);
}

void AppEnvironment::handleFirstVideoFrameSent(SessionGeneration generation) {
    sessionController_->handleFirstVideoFrameSent(generation);
    if (mode_ == AppEnvironmentMode::loginWindowHelper) {
        logInfo("STARTUP][LOGIN_DIAG",
                "stage=LOGIN:S10 first-video-frame-sent generation=" + std::to_string(generation.rawValue) +
                    " result=remote-login-screen-visible");
    }
}

}  // namespace kavro
