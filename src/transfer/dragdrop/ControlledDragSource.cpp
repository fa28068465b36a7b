// The file-drag source watcher: left-button gestures, the catch window and
// the announcement to the controller.
#include "transfer/dragdrop/ControlledDragSource.h"

#include <cmath>
#include <utility>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "transfer/files/FileURL.h"

namespace kavro {

namespace {

constexpr const char* tag = "DRAG][SOURCE_MON";

double distance(DragScreenPoint a, DragScreenPoint b) {
    return std::hypot(b.x - a.x, b.y - a.y);
}

}  // namespace

std::string FinderDragSourceContext::summary() const {
    return std::string("kind=") + (kind == Kind::window ? "window" : "desktop") +
           " window=" + std::to_string(windowNumber) + " title=" + (windowTitle.empty() ? "-" : windowTitle) +
           " point=" + pointText(mouseDownPoint);
}

ControlledDragSource::~ControlledDragSource() {
    controlledCleanupTask_.cancel();
    if (controlledEventMonitor_) controlledEventMonitor_->stop();
}

ControlledFileDragCaptureWindow& ControlledDragSource::controlledCaptureWindow() {
    if (!controlledCaptureWindow_) {
        std::weak_ptr<ControlledDragSource> weak = weak_from_this();
        controlledCaptureWindow_ = std::make_unique<ControlledFileDragCaptureWindow>(
            context_->services.makeCapturePanel ? context_->services.makeCapturePanel() : nullptr,
            [weak](uint64_t sequence, const std::vector<std::string>& urls) {
                if (auto self = weak.lock()) self->handleCaptureWindowFiles(sequence, urls);
            });
    }
    return *controlledCaptureWindow_;
}

void ControlledDragSource::stop(const std::string& reason) {
    if (controlledEventMonitor_) {
        controlledEventMonitor_->stop();
        controlledEventMonitor_.reset();
    }
    if (controlledCaptureWindow_) controlledCaptureWindow_->hide("session-stop:" + reason);
    controlledCleanupTask_.cancel();
    controlledGesture_.reset();
}

void ControlledDragSource::start(SessionGeneration generation) {
    if (controlledEventMonitor_) {
        controlledEventMonitor_->stop();
        controlledEventMonitor_.reset();
    }
    std::weak_ptr<ControlledDragSource> weak = weak_from_this();
    // The tap's thread touches only the bridge, then hands the event to the main thread.
    auto handler = [weak, bridge = context_->bridge, main = mainExecutorPtr(), generation](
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
        context_->services.makeEventTap ? context_->services.makeEventTap() : nullptr, std::move(handler));
    const bool ok = monitor->start();
    controlledEventMonitor_ = std::move(monitor);
    logInfo(tag, "event monitor start generation=" + std::to_string(generation.rawValue) +
                     " ok=" + flagText(ok) + " source=x11-global");
    if (!ok) {
        controlledEventMonitor_.reset();
        context_->publishLocalDragState(LocalDragPhase::error, {}, std::nullopt, "X11 event tap unavailable",
                                        "event-monitor-start-failed");
    }
}

void ControlledDragSource::handleTappedEvent(const platform::InjectedDragGestureEvent& event, bool injected,
                                             SessionGeneration generation) {
    if (!context_->isController() && !context_->isControlled()) return;
    if (!context_->isLive(generation)) return;
    if (context_->isControlled() && !injected) {
        if (event.kind == platform::InjectedDragGestureEvent::Kind::leftDown) {
            logInfo(tag, "ignore local physical source gesture point=" + pointText(event.point) +
                             " reason=controlled-endpoint-requires-remote-injected-input");
        }
        return;
    }
    handleControlledGestureEvent(event);
}

void ControlledDragSource::handleControlledGestureEvent(const platform::InjectedDragGestureEvent& event) {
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

void ControlledDragSource::handleLeftDown(DragScreenPoint point) {
    controlledCleanupTask_.cancel();
    context_->bridge->setCandidateAvailable(false);
    controlledCaptureWindow().hide("new-left-down");
    context_->resetLocalDragState("new-left-down");
    if (context_->isController() && isRemoteViewGesture()) {
        controlledGesture_.reset();
        logInfo(tag, "ignore local source monitor reason=remote-view-input-gesture");
        return;
    }
    ++controlledGestureSequence_;
    bool eligible = true;
    if (context_->isController()) {
        const auto store = context_->runtimeStore.lock();
        eligible = store && store->snapshot().virtualScreen != VirtualScreenState::disabled &&
                   !isRemoteViewGesture();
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

void ControlledDragSource::handleLeftDragged(DragScreenPoint point) {
    if (!controlledGesture_ || !controlledGesture_->leftDown) return;
    ControlledGesture& gesture = *controlledGesture_;
    gesture.cumulativeDistance += distance(gesture.lastPoint, point);
    const double direct = distance(gesture.startPoint, point);
    auto& window = controlledCaptureWindow();
    if (gesture.captureEligible && !gesture.thresholdReached && direct >= controlledCaptureShowDistance) {
        gesture.captureWindowShownUptime = context_->uptime();
        window.show(gesture.sequence, point.x, point.y);
        context_->publishLocalDragState(LocalDragPhase::scanning, {}, std::nullopt,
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
        const double elapsed = context_->uptime() - gesture.captureWindowShownUptime;
        const double travel = gesture.cumulativeDistance - gesture.captureWindowShownAtDistance;
        if (elapsed >= captureWithdrawalSeconds && gesture.selectedURLs.empty() &&
            travel >= captureWithdrawalTravel) {
            window.hide("time-and-travel-limit");
            context_->publishLocalDragState(LocalDragPhase::noSelection, {}, std::nullopt,
                                            "Transparent capture window",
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

void ControlledDragSource::handleLeftUp() {
    if (!controlledGesture_) return;
    ControlledGesture& gesture = *controlledGesture_;
    const bool wasPublished = gesture.published;
    const bool wasInProgress = gesture.publishInProgress;
    gesture.leftDown = false;
    gesture.endedUptime = context_->uptime();
    gesture.captureWindowShown = false;
    const uint64_t sequence = gesture.sequence;
    const size_t count = gesture.selectedURLs.size();
    const double cumulative = gesture.cumulativeDistance;
    if (!(context_->isController() && gesture.virtualScreenEntered)) {
        controlledCaptureWindow().hide("left-up");
        if (context_->isController()) {
            context_->bridge->setCandidateAvailable(false);
        } else {
            publishControlledDragIfReady();
            if ((wasPublished || wasInProgress) && controlledGesture_) {
                const auto store = context_->runtimeStore.lock();
                const uint64_t total = store ? store->snapshot().localDrag.totalBytes : 0;
                context_->publishLocalDragState(
                    LocalDragPhase::waitingAck, controlledGesture_->selectedURLs, total,
                    controlledGesture_->sourceContext ? controlledGesture_->sourceContext->summary()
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

void ControlledDragSource::handleCancelled(const std::string& reason) {
    logInfo(tag, "cancel reason=" + reason);
    controlledCaptureWindow().hide("cancel:" + reason);
    controlledCleanupTask_.cancel();
    context_->bridge->setCandidateAvailable(false);
    controlledGesture_.reset();
    context_->resetLocalDragState("cancel:" + reason);
}

void ControlledDragSource::handleCaptureWindowFiles(uint64_t sequence, const std::vector<std::string>& urls) {
    const bool roleOK = context_->isController() || context_->isControlled();
    if (!roleOK || !context_->isLive() || !controlledGesture_ || controlledGesture_->sequence != sequence ||
        !controlledGesture_->thresholdReached || urls.empty()) {
        controlledCaptureWindow().hide("stale-or-inactive-capture");
        return;
    }
    ControlledGesture& gesture = *controlledGesture_;
    const bool keepWindow = context_->isController() && gesture.virtualScreenEntered;
    if (!keepWindow) controlledCaptureWindow().hide("files-captured");
    gesture.thresholdReached = true;
    gesture.selectionReady = true;
    gesture.selectedURLs = urls;
    gesture.sourceContext = FinderDragSourceContext{FinderDragSourceContext::Kind::window, 0,
                                                    "TransparentDragCaptureWindow", gesture.startPoint};
    gesture.captureWindowShown = keepWindow;
    gesture.virtualScreenEntered = gesture.virtualScreenEntered && context_->isController();
    if (context_->isController()) {
        context_->bridge->withFlags([](VirtualScreenFileDragBridge::Flags& flags) {
            flags.candidateAvailable = flags.physicalLeftButtonDown;
        });
    }
    context_->publishLocalDragState(LocalDragPhase::captured, urls, std::nullopt,
                                    "Transparent capture window / drag and drop",
                                    "native-drag-destination-captured");
    logInfo(tag, "capture-window file list seq=" + std::to_string(sequence) +
                     " count=" + std::to_string(urls.size()) +
                     " first=" + localPath(urls.front()).value_or(urls.front()));
    if (context_->isControlled()) publishControlledDragIfReady();
}

void ControlledDragSource::publishControlledDragIfReady() {
    if (!context_->isControlled() || !controlledGesture_ || !context_->activeGeneration) return;
    ControlledGesture& gesture = *controlledGesture_;
    if (!gesture.thresholdReached || !gesture.selectionReady || gesture.selectedURLs.empty() ||
        gesture.publishInProgress || gesture.published) {
        return;
    }
    if (gesture.endedUptime && context_->uptime() - *gesture.endedUptime > staleGestureSeconds) {
        logInfo(tag, "skip stale ended gesture seq=" + std::to_string(gesture.sequence));
        controlledGesture_.reset();
        context_->resetLocalDragState("stale-ended");
        return;
    }
    gesture.publishInProgress = true;
    const std::string source = gesture.sourceContext ? gesture.sourceContext->summary() : "file manager";
    const uint64_t dragID = nextDragID_++;
    context_->publishLocalDragState(LocalDragPhase::preparing, gesture.selectedURLs, std::nullopt, source,
                                    "threshold-and-selection-ready");
    if (!context_->fileTransfer || !context_->fileTransfer->isAvailable()) return;
    std::weak_ptr<ControlledDragSource> weak = weak_from_this();
    context_->fileTransfer->prepareOffer(
        gesture.selectedURLs,
        [weak, sequence = gesture.sequence, generation = *context_->activeGeneration,
         urls = gesture.selectedURLs, source, dragID](const PreparedFileOfferResult& result) {
            if (auto self = weak.lock())
                self->finishControlledDragOffer(result, sequence, generation, urls, source, dragID);
        });
}

void ControlledDragSource::finishControlledDragOffer(const PreparedFileOfferResult& result, uint64_t sequence,
                                                     SessionGeneration generation,
                                                     const std::vector<std::string>& urls,
                                                     const std::string& sourceText, uint64_t dragID) {
    if (!controlledGesture_ || controlledGesture_->sequence != sequence || !context_->isLive(generation))
        return;
    if (!result.offer) {
        controlledGesture_.reset();
        context_->publishLocalDragState(LocalDragPhase::error, urls, std::nullopt, sourceText,
                                        "offer-failed");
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
    const bool folder = context_->hasFolder(urls);
    std::string detail;
    for (const auto& url : urls) {
        if (!detail.empty()) detail += "\n";
        detail += lastPathComponent(localPath(url).value_or(url));
    }
    context_->publishLocalDragState(gesture.leftDown ? LocalDragPhase::ready : LocalDragPhase::waitingAck,
                                    urls, offer.payload.totalBytes, sourceText, "offer-published");
    const std::string text = offer.payload.encodedText();
    RemoteDragInfo info{dragID, int64_t(urls.size()),           offer.payload.totalBytes, folder,
                        detail, Bytes(text.begin(), text.end())};
    if (context_->packetSender)
        context_->send(ClipboardMessageType::remoteDragInfo, dragID, offer.payload.totalBytes,
                       encodeRemoteDragInfo(info));
    logInfo(tag, "published drag=" + std::to_string(dragID) + " transfer=" +
                     std::to_string(offer.transferID) + " count=" + std::to_string(urls.size()) +
                     " bytes=" + std::to_string(offer.payload.totalBytes) + " folder=" + flagText(folder) +
                     " source=" + sourceText);
    if (!gesture.leftDown) scheduleControlledGestureCleanup(sequence);
}

void ControlledDragSource::scheduleControlledGestureCleanup(uint64_t sequence) {
    controlledCleanupTask_.cancel();
    const bool published = controlledGesture_ && controlledGesture_->published;
    std::weak_ptr<ControlledDragSource> weak = weak_from_this();
    controlledCleanupTask_ = mainExecutor().postAfter(
        published ? announcedCleanupSeconds : cleanupSeconds, [weak, sequence, published] {
            auto self = weak.lock();
            if (!self || !self->controlledGesture_ || self->controlledGesture_->sequence != sequence) return;
            logInfo(tag,
                    "gesture cleanup seq=" + std::to_string(sequence) + " published=" + flagText(published));
            self->controlledGesture_.reset();
            self->context_->resetLocalDragState(published ? "controller-ack-timeout"
                                                          : "source-up-grace-expired");
        });
}

void ControlledDragSource::scheduleLocalDragStatusTimeout(double seconds) {
    controlledCleanupTask_.cancel();
    std::weak_ptr<ControlledDragSource> weak = weak_from_this();
    controlledCleanupTask_ = mainExecutor().postAfter(seconds, [weak] {
        if (auto self = weak.lock()) self->context_->resetLocalDragState("status-timeout");
    });
}

void ControlledDragSource::handleControllerEscapeAcknowledgement() {
    if (!context_->isControlled()) return;
    controlledCleanupTask_.cancel();
    controlledCaptureWindow().hide("controller-esc-ack");
    controlledGesture_.reset();
    context_->resetLocalDragState("controller-esc-ack");
    logInfo(tag, "controller ESC acknowledgement cleared local drag state");
}

void ControlledDragSource::suppressControlledCaptureForRemoteViewGesture() {
    if (!context_->isController() || !controlledGesture_ || !controlledGesture_->leftDown) return;
    const uint64_t sequence = controlledGesture_->sequence;
    controlledGesture_.reset();
    controlledCaptureWindow().hide("remote-view-input-gesture");
    context_->bridge->setCandidateAvailable(false);
    context_->resetLocalDragState("remote-view-input-gesture");
    logInfo(tag,
            "suppress local capture seq=" + std::to_string(sequence) + " reason=remote-view-input-gesture");
}

}  // namespace kavro
