// The recovery side of the controlled video controller: permission, the HDR
// guard, the login-window backend switch and first-frame watchdog, suspend and
// reconnect, display topology changes and the controller's visibility.
#include <algorithm>
#include <cerrno>

#include "base/Text.h"
#include "platform/Displays.h"
#include "platform/ScreenCapture.h"
#include "runtime/Logger.h"
#include "video_send/ControlledVideoSessionController.h"

namespace kavro {

namespace {

constexpr double loginWindowFallbackSeconds = 1.5;
constexpr double manualSDRPollSeconds = 1.0;
constexpr int64_t topologyConfirmationSamples = 4;

std::string g(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

// "errno=<number>" in a sender's error text, not followed by another digit.
bool namesErrorNumber(const std::string& text, int number) {
    const std::string key = "errno=" + std::to_string(number);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t end = at + key.size();
        if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
    }
    return false;
}

double reconnectDelaySeconds(int64_t attempt) {
    switch (attempt) {
        case 1:
            return 0.3;
        case 2:
            return 0.75;
        case 3:
            return 1.5;
        default:
            return 3.0;
    }
}

}  // namespace

bool ControlledVideoSessionController::checkScreenRecordingPermission(SessionGeneration generation) {
    auto store = runtimeStore_.lock();
    if (!store) return false;
    auto backend = platform::screenCaptureBackend();
    if (backend->preflightAccess()) {
        store->set(&RuntimeSnapshot::permission, PermissionState::granted);
        return true;
    }
    store->set(&RuntimeSnapshot::permission, PermissionState::required);
    if (!permissionRequestedThisLaunch_) {
        permissionRequestedThisLaunch_ = true;
        logInfo("PERMISSION", "requesting Screen Recording permission once for this launch");
        backend->requestAccess();
    }
    if (backend->preflightAccess()) {
        store->set(&RuntimeSnapshot::permission, PermissionState::granted);
        return true;
    }
    store->set(&RuntimeSnapshot::permission, PermissionState::denied);
    store->set(&RuntimeSnapshot::video, VideoState::error);
    store->apply(
        RuntimeUpdate::message("Screen Recording permission is required. Enable Kavro in System Settings, "
                               "then restart Kavro once."));
    auto network = store->snapshot().network;
    network.video = ChannelState::error;
    store->apply(RuntimeUpdate::network(network));
    logMessage("WARN", "PERMISSION", "Screen Recording permission unavailable generation=" + g(generation));
    return false;
}

void ControlledVideoSessionController::runStartGuard(std::string peerIPAddress, std::string localIPAddress,
                                                     uint16_t port, ControllerVideoRequest request,
                                                     SessionGeneration generation, uint64_t epoch) {
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    ensureSDRDisplay(platform::mainDisplayID(), [weak, peerIPAddress, localIPAddress, port, request,
                                                 generation, epoch](HDRGuardResult result) {
        auto self = weak.lock();
        if (!self || !self->isEpochCurrent(epoch) || !self->isCurrentGeneration(generation)) return;
        if (result.ready)
            return self->beginPipeline(peerIPAddress, localIPAddress, port, request, generation, epoch);
        self->pipelineSuspended_ = true;
        self->updateStatus(VideoState::error, ChannelState::connecting, result.message);
        logMessage("ERROR", "DISPLAY][HDR_GUARD",
                   "generation=" + g(generation) + " action=wait-for-manual-sdr detail=" + result.message);
        self->waitForManualSDR(peerIPAddress, localIPAddress, port, request, generation, epoch);
    });
}

bool ControlledVideoSessionController::manualSDRWaitContinues(SessionGeneration generation,
                                                              uint64_t epoch) const {
    auto store = runtimeStore_.lock();
    // A pipeline begun meanwhile (a reconnect) has cleared the guard flag and owns the display now.
    return isEpochCurrent(epoch) && store && store->snapshot().generation == generation &&
           activeGeneration_ && *activeGeneration_ == generation &&
           store->snapshot().role == SessionRole::controlled && hdrGuardInProgress_;
}

void ControlledVideoSessionController::waitForManualSDR(std::string peerIPAddress, std::string localIPAddress,
                                                        uint16_t port, ControllerVideoRequest request,
                                                        SessionGeneration generation, uint64_t epoch) {
    if (!manualSDRWaitContinues(generation, epoch)) return;
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    mainExecutor().postAfter(manualSDRPollSeconds, [weak, peerIPAddress, localIPAddress, port, request,
                                                    generation, epoch] {
        auto self = weak.lock();
        if (!self || !self->manualSDRWaitContinues(generation, epoch)) return;
        const auto probe = probeDisplayHDR(platform::mainDisplayID());
        if (probe.usesITUR2100) {
            return self->waitForManualSDR(peerIPAddress, localIPAddress, port, request, generation, epoch);
        }
        logMessage("WARN", "DISPLAY][HDR_GUARD",
                   "generation=" + g(generation) + " action=manual-sdr-confirmed " + probe.description());
        self->beginPipeline(peerIPAddress, localIPAddress, port, request, generation, epoch);
    });
}

void ControlledVideoSessionController::restartAfterHDRGuard(SessionGeneration generation, uint64_t epoch) {
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    ensureSDRDisplay(platform::mainDisplayID(), [weak, generation, epoch](HDRGuardResult result) {
        auto self = weak.lock();
        if (!self || !self->isEpochCurrent(epoch) || !self->isCurrentGeneration(generation)) return;
        if (result.ready) {
            self->hdrGuardInProgress_ = false;
            self->pipelineSuspended_ = false;
            self->hdrRestartedAfterReadyGuard_ = true;
            self->encoder_->requestKeyFrame();
            self->startCaptureBackend(generation, epoch);
            logMessage("WARN", "DISPLAY][HDR_GUARD",
                       "generation=" + g(generation) + " action=capture-restart-after-sdr");
            return;
        }
        self->pipelineSuspended_ = true;
        self->updateStatus(VideoState::error, ChannelState::connected, result.message);
        // Left here the pipeline would stay suspended for good (restarts refused, topology
        // checks skipped); the wait ends it as soon as the display is SDR again.
        logMessage("ERROR", "DISPLAY][HDR_GUARD",
                   "generation=" + g(generation) + " action=wait-for-manual-sdr detail=" + result.message);
        if (self->peerIPAddress_ && self->localIPAddress_) {
            self->waitForManualSDR(*self->peerIPAddress_, *self->localIPAddress_, self->activeVideoPort_,
                                   self->request_, generation, epoch);
        }
    });
}

void ControlledVideoSessionController::beginHDRRestart(SessionGeneration generation, uint64_t epoch) {
    hdrGuardInProgress_ = true;
    captureStarted_ = false;
    encoderStarted_ = false;
    stopCaptureSources();
    stopEncoders();
    updateStatus(VideoState::waiting, ChannelState::connected,
                 "HDR display mode detected. Switching to SDR...");
    logMessage("WARN", "DISPLAY][HDR_GUARD",
               "generation=" + g(generation) + " source=topology-timer " +
                   probeDisplayHDR(platform::mainDisplayID()).description());
    restartAfterHDRGuard(generation, epoch);
}

void ControlledVideoSessionController::switchToLoginWindowSnapshot(SessionGeneration generation,
                                                                   uint64_t epoch,
                                                                   const std::string& reason) {
    if (!isLoginWindowRole() || !isEpochCurrent(epoch) || !isCurrentGeneration(generation) ||
        !senderConnected_ || firstFrameSent_ || loginWindowUsingLegacyCapture_) {
        return;
    }
    cancelTask(loginWindowCaptureFallbackTask_);
    loginWindowUsingLegacyCapture_ = true;
    captureStarted_ = false;
    encoderStarted_ = false;
    captureService_->stop();
    encoder_->stop();
    mf444Encoder_->stop();
    logMessage("WARN", "VIDEO][CAPTURE][FALLBACK",
               "generation=" + g(generation) +
                   " action=switch from=ScreenCaptureKit to=LoginWindowSnapshot reason=" + reason +
                   " sender=" + (senderConnected_ ? "1" : "0") + " first=" + (firstFrameSent_ ? "1" : "0") +
                   " cg_main=" + std::to_string(platform::mainDisplayID()));
    updateStatus(VideoState::waiting, ChannelState::connecting,
                 "LoginWindow ScreenCaptureKit unavailable; switching to snapshot fallback.");
    startCaptureBackend(generation, epoch);
}

void ControlledVideoSessionController::armLoginWindowCaptureFallback(SessionGeneration generation,
                                                                     uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || firstFrameSent_ ||
        loginWindowUsingLegacyCapture_) {
        return;
    }
    cancelTask(loginWindowCaptureFallbackTask_);
    logInfo("VIDEO][CAPTURE][FALLBACK",
            "generation=" + g(generation) +
                " from=ScreenCaptureKit armed=1 timeout_ms=1500 condition=capture0-or-first0");
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    loginWindowCaptureFallbackTask_ =
        mainExecutor().postAfter(loginWindowFallbackSeconds, [weak, generation, epoch] {
            auto self = weak.lock();
            if (!self || !self->isEpochCurrent(epoch) || !self->isCurrentGeneration(generation) ||
                self->firstFrameSent_ || self->loginWindowUsingLegacyCapture_) {
                return;
            }
            self->switchToLoginWindowSnapshot(generation, epoch, "capture0-first0-timeout");
        });
}

void ControlledVideoSessionController::armFirstFrameWatchdog(SessionGeneration generation, uint64_t epoch) {
    if (!isLoginWindowRole() || !isEpochCurrent(epoch) || !isCurrentGeneration(generation) || firstFrameSent_)
        return;
    cancelTask(firstFrameWatchdogTask_);
    const int64_t timeoutMs = reconnectAttempt_ != 0 ? 5000 : 4000;
    logInfo("STARTUP][LOGIN_DIAG", "stage=LOGIN:S09A first-frame-watchdog-armed generation=" + g(generation) +
                                       " epoch=" + std::to_string(epoch) +
                                       " timeout_ms=" + std::to_string(timeoutMs) +
                                       " reconnect_attempt=" + std::to_string(reconnectAttempt_));
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    firstFrameWatchdogTask_ = mainExecutor().postAfter(
        static_cast<double>(timeoutMs) / 1000.0, [weak, generation, epoch, timeoutMs] {
            if (auto self = weak.lock()) self->firstFrameWatchdogFired(generation, epoch, timeoutMs);
        });
}

void ControlledVideoSessionController::firstFrameWatchdogFired(SessionGeneration generation, uint64_t epoch,
                                                               int64_t timeoutMs) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || firstFrameSent_) return;
    firstFrameWatchdogTask_.reset();
    const auto prefix = "generation=" + g(generation) + " epoch=" + std::to_string(epoch);
    if (platform::mainDisplayID() == 0) {
        logMessage("WARN", "STARTUP][LOGINWINDOW][DISPLAY_WAIT",
                   prefix + " watchdog_ms=" + std::to_string(timeoutMs) +
                       " cg_count=0 action=keep-session-and-wait");
        updateStatus(
            VideoState::waiting, ChannelState::connecting,
            "LoginWindow is running; Kavro hardware/network ready; waiting for macOS display source.");
        return armFirstFrameWatchdog(generation, epoch);
    }
    if (loginWindowUsingLegacyCapture_ && senderConnected_ && loginWindowLegacyRestartCount_ <= 1) {
        const int64_t restart = ++loginWindowLegacyRestartCount_;
        logMessage("WARN", "STARTUP][LOGIN_DIAG",
                   "stage=LOGIN:E07 first-video-frame-timeout " + prefix +
                       " timeout_ms=" + std::to_string(timeoutMs) +
                       " action=rebuild-login-snapshot restart=" + std::to_string(restart) + "/2 state={" +
                       diagnosticSummary(generation) + "}");
        armDiagnosticTrace("loginwindow-snapshot-rebuild-" + std::to_string(restart), 12);
        captureStarted_ = false;
        encoderStarted_ = false;
        legacyCaptureService_->stop();
        loginSnapshotCaptureService_->stop();
        stopEncoders();
        updateStatus(
            VideoState::waiting, ChannelState::connecting,
            "LoginWindow capture produced no first frame; rebuilding CGWindowList snapshot capture.");
        startCaptureBackend(generation, epoch);
        return armFirstFrameWatchdog(generation, epoch);
    }
    logMessage("ERROR", "STARTUP][LOGIN_DIAG",
               "stage=LOGIN:E07 first-video-frame-timeout " + prefix +
                   " timeout_ms=" + std::to_string(timeoutMs) + " action=restart-video-only state={" +
                   diagnosticSummary(generation) + "}");
    armDiagnosticTrace("loginwindow-first-frame-timeout", 18);
    if (!pipelineSuspended_) {
        suspendPipeline("LoginWindow video first frame timeout; restarting video automatically.", generation,
                        epoch);
        scheduleReconnect("LoginWindow first-frame watchdog timeout", generation, epoch);
    }
}

void ControlledVideoSessionController::handleSenderFailure(const VideoSenderEvent& event,
                                                           SessionGeneration generation, uint64_t epoch) {
    if (event.kind == VideoSenderEvent::Kind::peerClosed) {
        lastSenderEvent_ = "peer-closed";
        armDiagnosticTrace("peer-closed", 18);
        logMessage("WARN", "VIDEO][TRACE][FAILURE", "event=peer-closed " + diagnosticSummary(generation));
        senderConnected_ = false;
        suspendPipeline("Windows video receiver disconnected; reconnecting video automatically.", generation,
                        epoch);
        scheduleReconnect("peer closed", generation, epoch);
        return;
    }
    const std::string& message = event.message;
    lastSenderEvent_ = "error:" + message;
    armDiagnosticTrace("sender-error", 18);
    logMessage("WARN", "VIDEO][TRACE][FAILURE",
               "event=sender-error message=" + message + " " + diagnosticSummary(generation));
    senderConnected_ = false;
    const auto lower = toLowerASCII(message);
    protectAutomaticRecoveryFromDuplicateRequest_ =
        contains(lower, "no route to host") || contains(lower, "network is unreachable") ||
        namesErrorNumber(lower, EHOSTUNREACH) || namesErrorNumber(lower, ENETUNREACH);
    suspendPipeline(message, generation, epoch);
    scheduleReconnect(message, generation, epoch);
    if (isLoginWindowRole()) {
        logMessage("ERROR", "STARTUP][LOGIN_DIAG",
                   "stage=LOGIN:E05 video-sender-failed generation=" + g(generation) + " message=" + message);
    }
    logRateLimited("ERROR", "VIDEO][SEND", "generation=" + g(generation) + " " + message, 15.0,
                   "video-send-error-" + g(generation) + "-" + message);
}

void ControlledVideoSessionController::handleCaptureError(const std::string& message,
                                                          SessionGeneration generation, uint64_t epoch) {
    lastCaptureEvent_ = "error:" + message;
    armDiagnosticTrace("capture-error", 18);
    captureStarted_ = false;
    if (isLoginWindowRole() && !loginWindowUsingLegacyCapture_) {
        logMessage("WARN", "VIDEO][CAPTURE][FALLBACK",
                   "generation=" + g(generation) +
                       " from=ScreenCaptureKit to=CGDisplayStream trigger=capture-error message=" + message);
        switchToLoginWindowSnapshot(generation, epoch, "screen-capture-kit-error");
        return;
    }
    protectAutomaticRecoveryFromDuplicateRequest_ = true;
    suspendPipeline(message, generation, epoch);
    scheduleReconnect("capture source: " + message, generation, epoch);
    logMessage("ERROR", "VIDEO][CAPTURE", "generation=" + g(generation) + " " + message);
    if (isLoginWindowRole()) {
        logMessage(
            "ERROR", "STARTUP][LOGIN_DIAG",
            "stage=LOGIN:E04 actual-capture-failed generation=" + g(generation) + " message=" + message);
    }
}

void ControlledVideoSessionController::suspendPipeline(const std::string& message,
                                                       SessionGeneration generation, uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || pipelineSuspended_) return;
    logMessage("WARN", "VIDEO][TRACE][SUSPEND", "message=" + message + " " + diagnosticSummary(generation));
    cancelTask(firstFrameWatchdogTask_);
    pipelineSuspended_ = true;
    stopCaptureSources();
    stopEncoders();
    sender_->stop();
    senderConnected_ = captureStarted_ = encoderStarted_ = firstFrameSent_ = false;
    updateStatus(VideoState::waiting, ChannelState::connecting, message);
}

void ControlledVideoSessionController::scheduleReconnect(const std::string& reason,
                                                         SessionGeneration generation, uint64_t epoch) {
    if (!isEpochCurrent(epoch) || !isCurrentGeneration(generation) || !peerIPAddress_ || !localIPAddress_)
        return;
    cancelTask(reconnectTask_);
    const int64_t attempt = ++reconnectAttempt_;
    const double delay = reconnectDelaySeconds(attempt);
    const auto delayMs = static_cast<int64_t>(delay * 1000 + 0.5);
    logMessage("WARN", "VIDEO][RECOVERY",
               "scheduled generation=" + g(generation) + " epoch=" + std::to_string(epoch) + " attempt=" +
                   std::to_string(attempt) + " delay_ms=" + std::to_string(delayMs) + " reason=" + reason +
                   " peer=" + *peerIPAddress_ + " state={" + diagnosticSummary(generation) + "}");
    std::weak_ptr<ControlledVideoSessionController> weak = weak_from_this();
    reconnectTask_ = mainExecutor().postAfter(
        delay, [weak, generation, epoch, attempt, peer = *peerIPAddress_, local = *localIPAddress_] {
            auto self = weak.lock();
            if (!self || !self->isEpochCurrent(epoch) || !self->isCurrentGeneration(generation) ||
                !self->pipelineSuspended_ || self->peerIPAddress_ != peer || self->localIPAddress_ != local) {
                return;
            }
            self->reconnectTask_.reset();
            logMessage("WARN", "VIDEO][RECOVERY",
                       "attempt generation=" + g(generation) + " epoch=" + std::to_string(epoch) +
                           " attempt=" + std::to_string(attempt) + " peer=" + peer + ":" +
                           std::to_string(self->activeVideoPort_) + " state={" +
                           self->diagnosticSummary(generation) + "}");
            self->beginPipeline(peer, local, self->activeVideoPort_, self->request_, generation, epoch);
        });
}

void ControlledVideoSessionController::checkTopology() {
    if (!activeGeneration_ || !isCurrentGeneration(*activeGeneration_) || pipelineSuspended_) return;
    const auto generation = *activeGeneration_;
    if (!hdrGuardInProgress_ && probeDisplayHDR(platform::mainDisplayID()).usesITUR2100) {
        return beginHDRRestart(generation, pipelineEpoch_);
    }
    auto sample = platform::currentDisplayFingerprint();
    if (sample.isEmpty()) {
        if (topologyCandidate_) {
            logMessage("WARN", "VIDEO][CAPTURE][TOPOLOGY",
                       "generation=" + g(generation) + " sample=empty candidate_count=" +
                           std::to_string(topologyCandidateCount_) + " action=ignore-transient");
        }
        topologyCandidate_.reset();
        topologyCandidateCount_ = 0;
        return;
    }
    if (!topologyFingerprint_) {
        topologyFingerprint_ = sample;
        return;
    }
    if (sample == *topologyFingerprint_) {
        if (topologyCandidate_) {
            logInfo("VIDEO][CAPTURE][TOPOLOGY",
                    "generation=" + g(generation) +
                        " baseline-restored candidate=" + topologyCandidate_->description() +
                        " samples=" + std::to_string(topologyCandidateCount_) + " action=ignore-transient");
        }
        topologyCandidate_.reset();
        topologyCandidateCount_ = 0;
        return;
    }
    if (topologyCandidate_ && sample == *topologyCandidate_) {
        ++topologyCandidateCount_;
    } else {
        topologyCandidate_ = sample;
        topologyCandidateCount_ = 1;
    }
    logInfo("VIDEO][CAPTURE][TOPOLOGY",
            "generation=" + g(generation) + " old=" + topologyFingerprint_->description() +
                " candidate=" + sample.description() +
                " stable_samples=" + std::to_string(topologyCandidateCount_) + "/4 action=wait");
    if (topologyCandidateCount_ < topologyConfirmationSamples) return;
    const auto old = *topologyFingerprint_;
    topologyFingerprint_ = sample;
    topologyCandidate_.reset();
    topologyCandidateCount_ = 0;
    logMessage("WARN", "VIDEO][CAPTURE][TOPOLOGY",
               "confirmed generation=" + g(generation) + " old=" + old.description() +
                   " new=" + sample.description() + " action=restart-video-only");
    restartForTopologyChange(generation);
}

void ControlledVideoSessionController::restartForTopologyChange(SessionGeneration generation) {
    if (!isCurrentGeneration(generation) || !peerIPAddress_ || !localIPAddress_) return;
    const bool hidden = controllerHidden_;
    const uint64_t sequence = lastVisibilitySequence_;
    const auto peer = *peerIPAddress_;
    const auto local = *localIPAddress_;
    const auto request = request_;
    logInfo("VIDEO][CAPTURE][TOPOLOGY", "restart begin generation=" + g(generation) + " peer=" + peer +
                                            " request=" + std::to_string(request.width) + "x" +
                                            std::to_string(request.height));
    start(peer, local, 6000, request, generation);
    controllerHidden_ = hidden;
    lastVisibilitySequence_ = sequence;
}

void ControlledVideoSessionController::applyControllerVisibility(bool hidden, uint64_t viewSequence,
                                                                 SessionGeneration generation) {
    if (!isCurrentGeneration(generation)) return;
    if (viewSequence < lastVisibilitySequence_) {
        logInfo("VIDEO][VISIBILITY][RX",
                "stale generation=" + g(generation) + " requested_hidden=" + (hidden ? "1" : "0") +
                    " view_seq=" + std::to_string(viewSequence) +
                    " last_seq=" + std::to_string(lastVisibilitySequence_) + " action=ignore");
        return;
    }
    lastVisibilitySequence_ = viewSequence;
    if (!hidden) {
        if (!controllerHidden_) encoder_->requestKeyFrame();
        auto& source = isLoginWindowRole() && loginWindowUsingLegacyCapture_ ? loginSnapshotCaptureService_
                                                                             : captureService_;
        source->updateVisibility(false, viewSequence, generation);
    }
    logInfo("VIDEO][VISIBILITY][APPLY",
            "generation=" + g(generation) + " requested_hidden=" + (hidden ? "1" : "0") +
                " applied_hidden=0 view_seq=" + std::to_string(viewSequence) + " target_video_fps=" +
                std::to_string(effectiveFPS_) + " policy=CONTINUOUS_WHILE_CONNECTED audio=REALTIME");
}

}  // namespace kavro
