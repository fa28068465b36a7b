// The file-drag source watcher (left-button gestures, the catch window, the
// announcement to the controller) and the virtual-screen file drag.
#include <cmath>
#include <utility>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "transfer/dragdrop/DragDropSessionController.h"
#include "transfer/files/FileURL.h"

namespace kavro {

namespace {

constexpr const char* tag = "DRAG][SOURCE_MON";
constexpr const char* vscreenTag = "DRAG][VSCREEN";

double distance(DragScreenPoint a, DragScreenPoint b) {
    return std::hypot(b.x - a.x, b.y - a.y);
}

}  // namespace

void DragDropSessionController::startControlledEventMonitor(SessionGeneration generation) {
    if (controlledEventMonitor_) {
        controlledEventMonitor_->stop();
        controlledEventMonitor_.reset();
    }
    std::weak_ptr<DragDropSessionController> weak = weak_from_this();
    // The tap's thread touches only the bridge, then hands the event to the main thread.
    auto handler = [weak, bridge = virtualScreenDragBridge_, main = mainExecutorPtr(), generation](
                       const platform::InjectedDragGestureEvent& event, bool injected) {
        using Kind = platform::InjectedDragGestureEvent::Kind;
        bridge->withFlags([&event](VirtualScreenFileDragBridge::Flags& flags) {
            if (event.kind == Kind::leftDown) {
                flags.candidateAvailable = false;
                flags.physicalLeftButtonDown = true;
            } else if (event.kind == Kind::leftDragged) {
                flags.physicalLeftButtonDown = true;
            } else {
                flags.candidateAvailable = false;
                flags.physicalLeftButtonDown = false;
            }
        });
        main->post([weak, event, injected, generation] {
            if (auto self = weak.lock()) self->handleTappedEvent(event, injected, generation);
        });
    };
    auto monitor = std::make_unique<ControlledDragEventMonitor>(
        services_.makeEventTap ? services_.makeEventTap() : nullptr, std::move(handler));
    const bool ok = monitor->start();
    controlledEventMonitor_ = std::move(monitor);
    logInfo(tag, "event monitor start generation=" + std::to_string(generation.rawValue) +
                     " ok=" + flagText(ok) + " source=x11-global");
    if (!ok) {
        controlledEventMonitor_.reset();
        publishLocalDragState(LocalDragPhase::error, {}, std::nullopt, "X11 event tap unavailable",
                              "event-monitor-start-failed");
    }
}

void DragDropSessionController::handleTappedEvent(const platform::InjectedDragGestureEvent& event,
                                                  bool injected, SessionGeneration generation) {
    if (role_ != SessionRole::controller && role_ != SessionRole::controlled) return;
    if (!isLive(generation)) return;
    if (role_ == SessionRole::controlled && !injected) {
        if (event.kind == platform::InjectedDragGestureEvent::Kind::leftDown) {
            logInfo(tag, "ignore local physical source gesture point=" + pointText(event.point) +
                             " reason=controlled-endpoint-requires-remote-injected-input");
        }
        return;
    }
    handleControlledGestureEvent(event);
}

void DragDropSessionController::handleControlledGestureEvent(
    const platform::InjectedDragGestureEvent& event) {
    switch (event.kind) {
        case platform::InjectedDragGestureEvent::Kind::leftDown:
            return handleLeftDown(event.point);
        case platform::InjectedDragGestureEvent::Kind::leftDragged:
            return handleLeftDragged(event.point);
        case platform::InjectedDragGestureEvent::Kind::leftUp:
            return handleLeftUp();
        case platform::InjectedDragGestureEvent::Kind::cancelled:
            return handleCancelled(event.reason);
    }
}

void DragDropSessionController::handleLeftDown(DragScreenPoint point) {
    controlledCleanupTask_.cancel();
    virtualScreenDragBridge_->setCandidateAvailable(false);
    controlledCaptureWindow().hide("new-left-down");
    resetLocalDragState("new-left-down");
    if (role_ == SessionRole::controller && controllerGestureStartedInRemoteView_) {
        controlledGesture_.reset();
        logInfo(tag, "ignore local source monitor reason=remote-view-input-gesture");
        return;
    }
    ++controlledGestureSequence_;
    bool eligible = true;
    if (role_ == SessionRole::controller) {
        const auto store = runtimeStore_.lock();
        eligible = store && store->snapshot().virtualScreen != VirtualScreenState::disabled &&
                   !controllerGestureStartedInRemoteView_;
    }
    ControlledGesture gesture;
    gesture.sequence = controlledGestureSequence_;
    gesture.startPoint = point;
    gesture.lastPoint = point;
    gesture.captureEligible = eligible;
    controlledGesture_ = gesture;
    logInfo(tag, "left-down armed seq=" + std::to_string(gesture.sequence) + " point=" + pointText(point) +
                     " capture=transparent-window eligible=" + flagText(eligible));
}

void DragDropSessionController::handleLeftDragged(DragScreenPoint point) {
    if (!controlledGesture_ || !controlledGesture_->leftDown) return;
    ControlledGesture& gesture = *controlledGesture_;
    gesture.cumulativeDistance += distance(gesture.lastPoint, point);
    const double direct = distance(gesture.startPoint, point);
    auto& window = controlledCaptureWindow();
    if (gesture.captureEligible && !gesture.thresholdReached && direct >= controlledCaptureShowDistance) {
        gesture.captureWindowShownUptime = uptime();
        window.show(gesture.sequence, point.x, point.y);
        publishLocalDragState(LocalDragPhase::scanning, {}, std::nullopt,
                              "Transparent capture window 28x28 alpha=0.02",
                              "debounce-threshold-show-capture-window");
        logInfo(tag, "capture window armed seq=" + std::to_string(gesture.sequence) +
                         " direct=" + std::to_string(int64_t(direct)) +
                         " cumulative=" + std::to_string(int64_t(gesture.cumulativeDistance)));
        gesture.thresholdReached = true;
        gesture.captureWindowShown = true;
        gesture.captureWindowShownAtDistance = gesture.cumulativeDistance;
    }
    if (gesture.captureWindowShown && !gesture.captureWindowExpired) {
        if (window.activeSequence() != 0) window.moveCentre(point.x, point.y);
        const double elapsed = uptime() - gesture.captureWindowShownUptime;
        const double travel = gesture.cumulativeDistance - gesture.captureWindowShownAtDistance;
        if (elapsed >= captureWithdrawalSeconds && gesture.selectedURLs.empty() &&
            travel >= captureWithdrawalTravel) {
            window.hide("time-and-travel-limit");
            publishLocalDragState(LocalDragPhase::noSelection, {}, std::nullopt, "Transparent capture window",
                                  "time-and-travel-limit-without-file-drag");
            logInfo(tag, "capture window expired seq=" + std::to_string(gesture.sequence) +
                             " elapsed_ms=" + std::to_string(int64_t(elapsed * 1000)) +
                             " travel=" + std::to_string(int64_t(travel)) + " min_ms=650 travel_limit=900");
            gesture.captureWindowExpired = true;
            gesture.captureWindowShown = false;
        }
    }
    gesture.lastPoint = point;
    publishControlledDragIfReady();
}

void DragDropSessionController::handleLeftUp() {
    if (!controlledGesture_) return;
    ControlledGesture& gesture = *controlledGesture_;
    const bool wasPublished = gesture.published;
    const bool wasInProgress = gesture.publishInProgress;
    gesture.leftDown = false;
    gesture.endedUptime = uptime();
    gesture.captureWindowShown = false;
    const uint64_t sequence = gesture.sequence;
    const size_t count = gesture.selectedURLs.size();
    const double cumulative = gesture.cumulativeDistance;
    if (!(role_ == SessionRole::controller && gesture.virtualScreenEntered)) {
        controlledCaptureWindow().hide("left-up");
        if (role_ == SessionRole::controller) {
            virtualScreenDragBridge_->setCandidateAvailable(false);
        } else {
            publishControlledDragIfReady();
            if ((wasPublished || wasInProgress) && controlledGesture_) {
                const auto store = runtimeStore_.lock();
                const uint64_t total = store ? store->snapshot().localDrag.totalBytes : 0;
                publishLocalDragState(LocalDragPhase::waitingAck, controlledGesture_->selectedURLs, total,
                                      controlledGesture_->sourceContext
                                          ? controlledGesture_->sourceContext->summary()
                                          : "Transparent capture window",
                                      "source-left-up-wait-controller-ack");
            }
        }
        scheduleControlledGestureCleanup(sequence);
    }
    logInfo(tag, "left-up seq=" + std::to_string(sequence) + " published=" + flagText(wasPublished) +
                     " inProgress=" + flagText(wasInProgress) + " count=" + std::to_string(count) +
                     " cumulative=" + std::to_string(int64_t(cumulative)));
}

void DragDropSessionController::handleCancelled(const std::string& reason) {
    logInfo(tag, "cancel reason=" + reason);
    controlledCaptureWindow().hide("cancel:" + reason);
    controlledCleanupTask_.cancel();
    virtualScreenDragBridge_->setCandidateAvailable(false);
    controlledGesture_.reset();
    resetLocalDragState("cancel:" + reason);
}

void DragDropSessionController::handleCaptureWindowFiles(uint64_t sequence,
                                                         const std::vector<std::string>& urls) {
    const bool roleOK = role_ == SessionRole::controller || role_ == SessionRole::controlled;
    if (!roleOK || !isLive() || !controlledGesture_ || controlledGesture_->sequence != sequence ||
        !controlledGesture_->thresholdReached || urls.empty()) {
        controlledCaptureWindow().hide("stale-or-inactive-capture");
        return;
    }
    ControlledGesture& gesture = *controlledGesture_;
    const bool keepWindow = role_ == SessionRole::controller && gesture.virtualScreenEntered;
    if (!keepWindow) controlledCaptureWindow().hide("files-captured");
    gesture.thresholdReached = true;
    gesture.selectionReady = true;
    gesture.selectedURLs = urls;
    gesture.sourceContext = FinderDragSourceContext{FinderDragSourceContext::Kind::window, 0,
                                                    "TransparentDragCaptureWindow", gesture.startPoint};
    gesture.captureWindowShown = keepWindow;
    gesture.virtualScreenEntered = gesture.virtualScreenEntered && role_ == SessionRole::controller;
    if (role_ == SessionRole::controller) {
        virtualScreenDragBridge_->withFlags([](VirtualScreenFileDragBridge::Flags& flags) {
            flags.candidateAvailable = flags.physicalLeftButtonDown;
        });
    }
    publishLocalDragState(LocalDragPhase::captured, urls, std::nullopt,
                          "Transparent capture window / drag and drop", "native-drag-destination-captured");
    logInfo(tag, "capture-window file list seq=" + std::to_string(sequence) +
                     " count=" + std::to_string(urls.size()) +
                     " first=" + localPath(urls.front()).value_or(urls.front()));
    if (role_ == SessionRole::controlled) publishControlledDragIfReady();
}

void DragDropSessionController::publishControlledDragIfReady() {
    if (role_ != SessionRole::controlled || !controlledGesture_ || !activeGeneration_) return;
    ControlledGesture& gesture = *controlledGesture_;
    if (!gesture.thresholdReached || !gesture.selectionReady || gesture.selectedURLs.empty() ||
        gesture.publishInProgress || gesture.published) {
        return;
    }
    if (gesture.endedUptime && uptime() - *gesture.endedUptime > staleGestureSeconds) {
        logInfo(tag, "skip stale ended gesture seq=" + std::to_string(gesture.sequence));
        controlledGesture_.reset();
        resetLocalDragState("stale-ended");
        return;
    }
    gesture.publishInProgress = true;
    const std::string source = gesture.sourceContext ? gesture.sourceContext->summary() : "Finder";
    const uint64_t dragID = nextDragID_++;
    publishLocalDragState(LocalDragPhase::preparing, gesture.selectedURLs, std::nullopt, source,
                          "threshold-and-selection-ready");
    if (!fileTransferController_ || !fileTransferController_->isAvailable()) return;
    std::weak_ptr<DragDropSessionController> weak = weak_from_this();
    fileTransferController_->prepareOffer(
        gesture.selectedURLs,
        [weak, sequence = gesture.sequence, generation = *activeGeneration_, urls = gesture.selectedURLs,
         source, dragID](const PreparedFileOfferResult& result) {
            if (auto self = weak.lock())
                self->finishControlledDragOffer(result, sequence, generation, urls, source, dragID);
        });
}

void DragDropSessionController::finishControlledDragOffer(const PreparedFileOfferResult& result,
                                                          uint64_t sequence, SessionGeneration generation,
                                                          const std::vector<std::string>& urls,
                                                          const std::string& sourceText, uint64_t dragID) {
    if (!controlledGesture_ || controlledGesture_->sequence != sequence || !isLive(generation)) return;
    if (!result.offer) {
        controlledGesture_.reset();
        publishLocalDragState(LocalDragPhase::error, urls, std::nullopt, sourceText, "offer-failed");
        scheduleLocalDragStatusTimeout(statusTimeoutSeconds);
        logMessage("ERROR", tag,
                   "offer prepare failed seq=" + std::to_string(sequence) +
                       " error=" + (result.failure ? result.failure->description() : std::string("-")));
        return;
    }
    const PreparedFileOffer& offer = *result.offer;
    ControlledGesture& gesture = *controlledGesture_;
    gesture.publishInProgress = false;
    gesture.published = true;
    const bool folder = hasFolder(urls);
    std::string detail;
    for (const auto& url : urls) {
        if (!detail.empty()) detail += "\n";
        detail += lastPathComponent(localPath(url).value_or(url));
    }
    publishLocalDragState(gesture.leftDown ? LocalDragPhase::ready : LocalDragPhase::waitingAck, urls,
                          offer.payload.totalBytes, sourceText, "offer-published");
    const std::string text = offer.payload.encodedText();
    RemoteDragInfo info{dragID, int64_t(urls.size()),           offer.payload.totalBytes, folder,
                        detail, Bytes(text.begin(), text.end())};
    if (packetSender_)
        send(ClipboardMessageType::remoteDragInfo, dragID, offer.payload.totalBytes,
             encodeRemoteDragInfo(info));
    logInfo(tag, "published drag=" + std::to_string(dragID) + " transfer=" +
                     std::to_string(offer.transferID) + " count=" + std::to_string(urls.size()) +
                     " bytes=" + std::to_string(offer.payload.totalBytes) + " folder=" + flagText(folder) +
                     " source=" + sourceText);
    if (!gesture.leftDown) scheduleControlledGestureCleanup(sequence);
}

void DragDropSessionController::scheduleControlledGestureCleanup(uint64_t sequence) {
    controlledCleanupTask_.cancel();
    const bool published = controlledGesture_ && controlledGesture_->published;
    std::weak_ptr<DragDropSessionController> weak = weak_from_this();
    controlledCleanupTask_ = mainExecutor().postAfter(
        published ? announcedCleanupSeconds : cleanupSeconds, [weak, sequence, published] {
            auto self = weak.lock();
            if (!self || !self->controlledGesture_ || self->controlledGesture_->sequence != sequence) return;
            logInfo(tag,
                    "gesture cleanup seq=" + std::to_string(sequence) + " published=" + flagText(published));
            self->controlledGesture_.reset();
            self->resetLocalDragState(published ? "controller-ack-timeout" : "source-up-grace-expired");
        });
}

void DragDropSessionController::scheduleLocalDragStatusTimeout(double seconds) {
    controlledCleanupTask_.cancel();
    std::weak_ptr<DragDropSessionController> weak = weak_from_this();
    controlledCleanupTask_ = mainExecutor().postAfter(seconds, [weak] {
        if (auto self = weak.lock()) self->resetLocalDragState("status-timeout");
    });
}

void DragDropSessionController::handleControllerEscapeAcknowledgement() {
    if (role_ != SessionRole::controlled) return;
    controlledCleanupTask_.cancel();
    controlledCaptureWindow().hide("controller-esc-ack");
    controlledGesture_.reset();
    resetLocalDragState("controller-esc-ack");
    logInfo(tag, "controller ESC acknowledgement cleared local drag state");
}

void DragDropSessionController::suppressControlledCaptureForRemoteViewGesture() {
    if (role_ != SessionRole::controller || !controlledGesture_ || !controlledGesture_->leftDown) return;
    const uint64_t sequence = controlledGesture_->sequence;
    controlledGesture_.reset();
    controlledCaptureWindow().hide("remote-view-input-gesture");
    virtualScreenDragBridge_->setCandidateAvailable(false);
    resetLocalDragState("remote-view-input-gesture");
    logInfo(tag,
            "suppress local capture seq=" + std::to_string(sequence) + " reason=remote-view-input-gesture");
}

// MARK: virtual screen

void DragDropSessionController::handleVirtualScreenEntered(DragScreenPoint localPoint,
                                                           DragScreenPoint remotePoint) {
    if (role_ != SessionRole::controller || !controlledGesture_ || !controlledGesture_->leftDown ||
        !controlledGesture_->thresholdReached || !controlledGesture_->selectionReady ||
        controlledGesture_->selectedURLs.empty()) {
        logInfo(vscreenTag, "entry ignored because no captured local file drag");
        return;
    }
    ControlledGesture& gesture = *controlledGesture_;
    gesture.captureWindowShown = false;
    gesture.captureWindowExpired = true;
    gesture.captureEligible = false;
    gesture.virtualScreenEntered = true;
    virtualScreenDragBridge_->setCandidateAvailable(false);
    controlledCaptureWindow().hide("virtual-screen-takeover");
    resetLocalDragState("entered-virtual-screen-takeover");
    logInfo(vscreenTag, "entered seq=" + std::to_string(gesture.sequence) +
                            " count=" + std::to_string(gesture.selectedURLs.size()) +
                            " local=" + pointText(localPoint) + " remote=" + pointText(remotePoint));
}

void DragDropSessionController::handleVirtualScreenReturned(const std::string& reason) {
    if (role_ != SessionRole::controller || !controlledGesture_ ||
        !controlledGesture_->virtualScreenEntered || controlledGesture_->virtualScreenTransferStarted) {
        return;
    }
    controlledGesture_->virtualScreenEntered = false;
    controlledCaptureWindow().hide("virtual-screen-return");
    virtualScreenDragBridge_->setCandidateAvailable(false);
    resetLocalDragState("returned-from-virtual-screen-after-takeover");
    logInfo(vscreenTag, "returned seq=" + std::to_string(controlledGesture_->sequence) + " reason=" + reason);
}

void DragDropSessionController::handleVirtualScreenRemoteRelease(
    DragScreenPoint remotePoint, std::function<void(bool)> fileOfferFinished) {
    auto finish = [&fileOfferFinished](bool success) {
        if (fileOfferFinished) fileOfferFinished(success);
    };
    if (role_ != SessionRole::controller || !isLive() || !controlledGesture_ ||
        !controlledGesture_->virtualScreenEntered || controlledGesture_->virtualScreenTransferStarted ||
        controlledGesture_->selectedURLs.empty()) {
        logMessage("WARN", vscreenTag, "release ignored because virtual file gesture is unavailable");
        return finish(false);
    }
    const SessionGeneration generation = *activeGeneration_;
    ControlledGesture& gesture = *controlledGesture_;
    gesture.leftDown = false;
    gesture.virtualScreenTransferStarted = true;
    virtualScreenDragBridge_->setCandidateAvailable(false);
    controlledCaptureWindow().hide("virtual-screen-remote-release");
    resetLocalDragState("virtual-screen-remote-release");
    logInfo(vscreenTag, "release seq=" + std::to_string(gesture.sequence) +
                            " count=" + std::to_string(gesture.selectedURLs.size()) +
                            " remote=" + pointText(remotePoint));
    if (!packetSender_) {
        logMessage("ERROR", vscreenTag,
                   "HTTP begin unavailable seq=" + std::to_string(gesture.sequence) +
                       " reason=packet-sender-missing");
        controlledGesture_.reset();
        return finish(false);
    }
    std::weak_ptr<DragDropSessionController> weak = weak_from_this();
    mainExecutor().postAfter(virtualScreenOfferSeconds, [weak, sequence = gesture.sequence, generation,
                                                         urls = gesture.selectedURLs, fileOfferFinished] {
        auto self = weak.lock();
        if (!self) {
            if (fileOfferFinished) fileOfferFinished(false);
            return;
        }
        self->startVirtualScreenOffer(sequence, generation, urls, fileOfferFinished);
    });
}

void DragDropSessionController::startVirtualScreenOffer(uint64_t sequence, SessionGeneration generation,
                                                        std::vector<std::string> urls,
                                                        std::function<void(bool)> fileOfferFinished) {
    if (!controlledGesture_ || controlledGesture_->sequence != sequence || !isLive(generation)) {
        if (fileOfferFinished) fileOfferFinished(false);
        return;
    }
    if (!fileTransferController_ || !fileTransferController_->isAvailable()) {
        logMessage("ERROR", vscreenTag,
                   "offer prepare unavailable seq=" + std::to_string(sequence) +
                       " reason=transfer-controller-missing");
        if (fileOfferFinished) fileOfferFinished(false);
        return;
    }
    std::weak_ptr<DragDropSessionController> weak = weak_from_this();
    // The completion may never run when the session changes meanwhile; the guard then reports the failure.
    struct Guard {
        std::function<void(bool)> finished;
        ~Guard() {
            if (finished) mainExecutor().post([finished = std::move(finished)] { finished(false); });
        }
    };
    auto guard = std::make_shared<Guard>();
    guard->finished = std::move(fileOfferFinished);
    fileTransferController_->prepareOffer(
        urls, [weak, sequence, generation, guard](const PreparedFileOfferResult& result) {
            auto finished = std::exchange(guard->finished, nullptr);
            auto self = weak.lock();
            if (!self) {
                if (finished) finished(false);
                return;
            }
            self->finishVirtualScreenOffer(result, sequence, generation, finished);
        });
}

void DragDropSessionController::finishVirtualScreenOffer(const PreparedFileOfferResult& result,
                                                         uint64_t sequence, SessionGeneration generation,
                                                         const std::function<void(bool)>& fileOfferFinished) {
    auto finish = [&fileOfferFinished](bool success) {
        if (fileOfferFinished) fileOfferFinished(success);
    };
    if (!isLive(generation) || !controlledGesture_ || controlledGesture_->sequence != sequence)
        return finish(false);
    if (!result.offer) {
        controlledGesture_.reset();
        logMessage("ERROR", vscreenTag,
                   "offer prepare failed seq=" + std::to_string(sequence) +
                       " error=" + (result.failure ? result.failure->description() : std::string("-")));
        return finish(false);
    }
    const PreparedFileOffer& offer = *result.offer;
    sendHTTPFileBegin(offer, "Mac Finder drag across virtual screen");
    logInfo(vscreenTag, "HTTP begin sent seq=" + std::to_string(sequence) +
                            " transfer=" + std::to_string(offer.transferID) +
                            " items=" + std::to_string(offer.payload.itemCount) +
                            " bytes=" + std::to_string(offer.payload.totalBytes) + " local_drag_state=idle");
    finish(true);
    scheduleControlledGestureCleanup(sequence);
}

}  // namespace kavro
