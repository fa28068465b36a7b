// Session, local drag state and the controller side: drops onto the remote
// picture and drags out of it.
#include "transfer/dragdrop/DragDropSessionController.h"

#include <filesystem>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "model/EnumTraits.h"
#include "runtime/Logger.h"
#include "transfer/files/FileURL.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

std::string pathOf(const std::string& url) {
    return localPath(url).value_or(url);
}

std::string armedOverlay(int64_t count) {
    return "远程文件 " + std::to_string(count) + " 项：在本地位置释放";
}

std::string armedMessage(int64_t count) {
    return "远程拖出：" + std::to_string(count) + " 项，在本地文件管理器或桌面位置释放";
}

}  // namespace

std::string FinderDragSourceContext::summary() const {
    return std::string("kind=") + (kind == Kind::window ? "window" : "desktop") +
           " window=" + std::to_string(windowNumber) + " title=" + (windowTitle.empty() ? "-" : windowTitle) +
           " point=" + pointText(mouseDownPoint);
}

std::shared_ptr<DragDropSessionController> DragDropSessionController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<VirtualScreenFileDragBridge> bridge,
    DragDropServices services) {
    return std::shared_ptr<DragDropSessionController>(
        new DragDropSessionController(std::move(runtimeStore), std::move(bridge), std::move(services)));
}

DragDropSessionController::DragDropSessionController(std::weak_ptr<RuntimeStore> runtimeStore,
                                                     std::shared_ptr<VirtualScreenFileDragBridge> bridge,
                                                     DragDropServices services)
    : runtimeStore_(std::move(runtimeStore)),
      virtualScreenDragBridge_(bridge ? std::move(bridge) : std::make_shared<VirtualScreenFileDragBridge>()),
      services_(std::move(services)) {
    if (!services_.isDirectory) {
        services_.isDirectory = [](const std::string& path) {
            std::error_code error;
            return std::filesystem::is_directory(path, error);
        };
    }
}

DragDropSessionController::~DragDropSessionController() {
    pendingRemoteExpiryTask_.cancel();
    controlledCleanupTask_.cancel();
    if (controlledEventMonitor_) controlledEventMonitor_->stop();
}

ControlledFileDragCaptureWindow& DragDropSessionController::controlledCaptureWindow() {
    if (!controlledCaptureWindow_) {
        std::weak_ptr<DragDropSessionController> weak = weak_from_this();
        controlledCaptureWindow_ = std::make_unique<ControlledFileDragCaptureWindow>(
            services_.makeCapturePanel ? services_.makeCapturePanel() : nullptr,
            [weak](uint64_t sequence, const std::vector<std::string>& urls) {
                if (auto self = weak.lock()) self->handleCaptureWindowFiles(sequence, urls);
            });
    }
    return *controlledCaptureWindow_;
}

// MARK: session

void DragDropSessionController::start(SessionRole role, SessionGeneration generation) {
    stop("replace drag/drop session");
    role_ = role;
    activeGeneration_ = generation;
    resetLocalDragState("session-start");
    if (role == SessionRole::controller || role == SessionRole::controlled)
        startControlledEventMonitor(generation);
    logInfo("DRAG",
            "session start generation=" + std::to_string(generation.rawValue) + " role=" + rawString(role));
}

void DragDropSessionController::stop(const std::string& reason) {
    virtualScreenDragBridge_->setCandidateAvailable(false);
    if (controlledEventMonitor_) {
        controlledEventMonitor_->stop();
        controlledEventMonitor_.reset();
    }
    if (controlledCaptureWindow_) controlledCaptureWindow_->hide("session-stop:" + reason);
    controlledCleanupTask_.cancel();
    pendingRemoteExpiryTask_.cancel();
    pendingRemoteDrag_.reset();
    controlledGesture_.reset();
    lastControllerMouseUp_.reset();
    controllerGestureStartedInRemoteView_ = false;
    controllerGestureLeftRemoteView_ = false;
    controllerGestureID_ = 0;
    consumedRemoteDragID_ = 0;
    consumedRemoteDragUptime_ = 0;
    insideCompletedRemoteDragID_ = 0;
    insideCompletedRemoteDragUptime_ = 0;
    activeGeneration_.reset();
    role_ = SessionRole::none;
    overlayText.set(std::nullopt);
    resetLocalDragState("session-stop:" + reason);
    logInfo("DRAG", "session stop reason=" + reason);
}

bool DragDropSessionController::isLive() const {
    return activeGeneration_ && isLive(*activeGeneration_);
}

bool DragDropSessionController::isLive(SessionGeneration generation) const {
    const auto store = runtimeStore_.lock();
    return activeGeneration_ && *activeGeneration_ == generation && store &&
           store->snapshot().generation == generation;
}

double DragDropSessionController::uptime() const {
    return mainExecutor().clock().uptime();
}

void DragDropSessionController::postMessage(const std::string& text) {
    if (auto store = runtimeStore_.lock()) store->apply(RuntimeUpdate::message(text));
}

void DragDropSessionController::send(ClipboardMessageType type, uint64_t transferID, uint64_t totalSize,
                                     Bytes payload) {
    if (packetSender_) packetSender_(type, transferID, totalSize, 0, 0, std::move(payload));
}

bool DragDropSessionController::hasFolder(const std::vector<std::string>& urls) const {
    for (const auto& url : urls) {
        const auto path = localPath(url);
        if (path && services_.isDirectory(*path)) return true;
    }
    return false;
}

// MARK: local drag state

void DragDropSessionController::resetLocalDragState(const std::string& reason) {
    const auto store = runtimeStore_.lock();
    if (!store) return;
    const LocalDragSnapshot previous = store->snapshot().localDrag;
    if (previous == LocalDragSnapshot::idle()) return;
    store->mutate([](RuntimeSnapshot& snapshot) { snapshot.localDrag = LocalDragSnapshot::idle(); });
    logInfo("DRAG][LOCAL_STATE", "phase=idle active=0 previous=" + rawString(previous.phase) +
                                     " count=" + std::to_string(previous.fileCount) + " reason=" + reason);
}

void DragDropSessionController::publishLocalDragState(LocalDragPhase phase,
                                                      const std::vector<std::string>& urls,
                                                      std::optional<uint64_t> totalBytes,
                                                      const std::string& source, const std::string& reason) {
    if (role_ != SessionRole::controller && role_ != SessionRole::controlled) return;
    LocalDragSnapshot state;
    state.active = phase != LocalDragPhase::idle;
    state.preparing = phase == LocalDragPhase::scanning || phase == LocalDragPhase::threshold ||
                      phase == LocalDragPhase::preparing;
    state.phase = phase;
    state.fileCount = int64_t(urls.size());
    state.totalBytes = totalBytes.value_or(0);
    state.hasFolder = hasFolder(urls);
    for (const auto& url : urls) state.paths.push_back(pathOf(url));
    state.source = source;
    if (auto store = runtimeStore_.lock()) {
        store->mutate([&state](RuntimeSnapshot& snapshot) { snapshot.localDrag = state; });
    }
    logInfo("DRAG][LOCAL_STATE",
            "phase=" + rawString(phase) + " active=" + flagText(state.active) +
                " count=" + std::to_string(state.fileCount) + " bytes=" + std::to_string(state.totalBytes) +
                " folder=" + flagText(state.hasFolder) + " reason=" + reason +
                " first=" + (state.paths.empty() ? "-" : state.paths.front()) + " source=" + source);
}

// MARK: controller side

void DragDropSessionController::beginControllerGesture(bool inRemoteView) {
    if (role_ != SessionRole::controller) return;
    if (pendingRemoteDrag_) cancelGesture("new-controller-gesture", false);
    controllerGestureID_ = controllerGestureID_ == UINT64_MAX ? 1 : controllerGestureID_ + 1;
    controllerGestureStartedInRemoteView_ = inRemoteView;
    controllerGestureLeftRemoteView_ = false;
    lastControllerMouseUp_.reset();
    if (inRemoteView) suppressControlledCaptureForRemoteViewGesture();
    logInfo("DRAG][GESTURE", "mouse-down gesture=" + std::to_string(controllerGestureID_) +
                                 " remote=" + flagText(inRemoteView));
}

void DragDropSessionController::updateLocalDragHover(bool active, bool insideRemoteVideo) {
    if (role_ != SessionRole::controller) {
        overlayText.set(std::nullopt);
        return;
    }
    if (active) {
        overlayText.set(std::string(insideRemoteVideo ? "释放以传输文件到远端" : "请拖到远程画面区域"));
    } else if (!pendingRemoteDrag_) {
        overlayText.set(std::nullopt);
    }
}

bool DragDropSessionController::isPointInsideRemoteVideo(
    const std::optional<DragScreenPoint>& sourcePoint) const {
    return role_ == SessionRole::controller && isLive() && sourcePoint.has_value();
}

bool DragDropSessionController::handleLocalFilesDropped(const std::vector<std::string>& fileURLs,
                                                        const std::optional<DragScreenPoint>& sourcePoint) {
    if (!isPointInsideRemoteVideo(sourcePoint) || !activeGeneration_ || fileURLs.empty()) {
        logInfo("DRAG][LOCAL_DROP", "rejected outside remote video or inactive session");
        return false;
    }
    cancelGesture("local-files-dropped-into-remoteview", true);
    clearControllerGestureFlags();
    std::vector<std::string> urls;
    for (const auto& url : fileURLs) {
        const auto path = localPath(url);
        urls.push_back(path ? fileURI(standardizedPath(*path)) : url);
    }
    logInfo("DRAG][LOCAL_DROP",
            "prepare count=" + std::to_string(urls.size()) + " first=" + pathOf(urls.front()));
    if (fileTransferController_ && fileTransferController_->isAvailable()) {
        std::weak_ptr<DragDropSessionController> weak = weak_from_this();
        const SessionGeneration generation = *activeGeneration_;
        fileTransferController_->prepareOffer(urls,
                                              [weak, generation](const PreparedFileOfferResult& result) {
                                                  auto self = weak.lock();
                                                  if (!self || !self->isLive(generation)) return;
                                                  self->finishViewDropOffer(result);
                                              });
    }
    return true;
}

void DragDropSessionController::sendHTTPFileBegin(const PreparedFileOffer& offer, const std::string& source) {
    if (fileTransferController_) fileTransferController_->noteOfferSent(offer.payload, source);
    const std::string text = offer.payload.encodedText();
    if (packetSender_) {
        send(ClipboardMessageType::httpFileBegin, offer.transferID, offer.payload.totalBytes,
             Bytes(text.begin(), text.end()));
    }
}

void DragDropSessionController::finishViewDropOffer(const PreparedFileOfferResult& result) {
    if (!result.offer) {
        logMessage(
            "ERROR", "DRAG][LOCAL_DROP",
            "prepare failed error=" + (result.failure ? result.failure->description() : std::string("-")));
        return;
    }
    const PreparedFileOffer& offer = *result.offer;
    sendHTTPFileBegin(offer, "Mac Finder drop into remote video");
    logInfo("DRAG][LOCAL_DROP", "HTTP begin sent transfer=" + std::to_string(offer.transferID) +
                                    " items=" + std::to_string(offer.payload.itemCount) +
                                    " total=" + std::to_string(offer.payload.totalBytes));
}

void DragDropSessionController::handleRemoteDragInfo(const Bytes& payload) {
    if (role_ != SessionRole::controller || !isLive()) {
        logInfo("DRAG][REMOTE", "ignored metadata while not controller");
        return;
    }
    RemoteDragInfo info;
    try {
        info = decodeRemoteDragInfo(payload);
        if (info.dragID == 0 || info.count <= 0 || info.httpBeginPayload.empty()) {
            throw WireCodingError::invalidValue("remote drag metadata missing HTTP payload");
        }
        (void)HTTPFileBeginPayload::decode(ByteView(info.httpBeginPayload));
    } catch (const WireCodingError& error) {
        logMessage(
            "ERROR", "DRAG][REMOTE",
            "invalid metadata bytes=" + std::to_string(payload.size()) + " error=" + error.description());
        return;
    } catch (const std::exception& error) {
        logMessage("ERROR", "DRAG][REMOTE",
                   "invalid metadata bytes=" + std::to_string(payload.size()) + " error=" + error.what());
        return;
    }
    const double now = uptime();
    const std::string id = std::to_string(info.dragID);
    if (info.dragID == insideCompletedRemoteDragID_ &&
        now - insideCompletedRemoteDragUptime_ < insideCompletedWindowSeconds) {
        logInfo("DRAG][REMOTE_LOCAL_DROP", "ignore duplicate metadata after Windows-internal drop id=" + id);
        return;
    }
    if (pendingRemoteDrag_ && pendingRemoteDrag_->dragID == info.dragID) {
        logInfo("DRAG][REMOTE", "ignore duplicate pending drag id=" + id);
        return;
    }
    if (lastControllerMouseUp_ && lastControllerMouseUp_->overRemoteView &&
        now - lastControllerMouseUp_->uptime <= recentMouseUpSeconds) {
        recordInsideCompletedRemoteDrag(info.dragID, "late-offer-after-Windows-internal-drop");
        return;
    }
    if (info.dragID == consumedRemoteDragID_ && now - consumedRemoteDragUptime_ < recentMouseUpSeconds) {
        logInfo("DRAG][REMOTE", "ignore duplicate consumed drag id=" + id);
        acknowledgeWindowsRemoteDrag("duplicate-consumed id=" + id);
        return;
    }
    uint64_t gesture = 0;
    bool armed = false;
    if (controllerGestureStartedInRemoteView_) {
        gesture = controllerGestureID_;
        armed = controllerGestureLeftRemoteView_;
    } else if (lastControllerMouseUp_ && lastControllerMouseUp_->remoteDragOutCandidate &&
               !lastControllerMouseUp_->overRemoteView &&
               now - lastControllerMouseUp_->uptime <= lateAnnouncementSeconds) {
        gesture = lastControllerMouseUp_->controllerGestureID;
    } else {
        logInfo("DRAG][REMOTE", "ignore orphan metadata without active controller gesture id=" + id);
        acknowledgeWindowsRemoteDrag("orphan-offer id=" + id);
        return;
    }
    pendingRemoteDrag_ = PendingRemoteDrag{
        info.dragID, gesture, info.count, info.totalBytes, info.hasFolder, info.detail, info.httpBeginPayload,
        armed,       false,   now};
    if (armed) {
        overlayText.set(armedOverlay(info.count));
        postMessage(armedMessage(info.count));
    } else {
        overlayText.set(std::nullopt);
    }
    logInfo("DRAG][REMOTE",
            "metadata id=" + id + " gesture=" + std::to_string(gesture) +
                " count=" + std::to_string(info.count) + " bytes=" + std::to_string(info.totalBytes) +
                " folder=" + flagText(info.hasFolder) +
                " http=" + std::to_string(info.httpBeginPayload.size()) + " armed=" + flagText(armed));
    schedulePendingRemoteExpiry(info.dragID);
    if (armed) returnRemoteDragToStart("metadata-arrived-after-pointer-return id=" + id);
    const auto& up = lastControllerMouseUp_;
    if (pendingRemoteDrag_ && up && up->controllerGestureID == gesture &&
        now - up->uptime <= lateAnnouncementSeconds && !up->overRemoteView && up->remoteDragOutCandidate) {
        pendingRemoteDrag_->armed = true;
        logInfo("DRAG][LATE_DROP",
                "accept id=" + id + " age_ms=" + std::to_string(int64_t((now - up->uptime) * 1000)));
        consumeRemoteDropOnMac(up->screenPoint);
    }
}

void DragDropSessionController::armPendingDrag() {
    pendingRemoteDrag_->armed = true;
    overlayText.set(armedOverlay(pendingRemoteDrag_->count));
    postMessage(armedMessage(pendingRemoteDrag_->count));
}

void DragDropSessionController::handlePointerReturnedToMac(const std::string& reason) {
    if (role_ != SessionRole::controller || !controllerGestureStartedInRemoteView_) return;
    controllerGestureLeftRemoteView_ = true;
    if (!pendingRemoteDrag_) return;
    const std::string id = std::to_string(pendingRemoteDrag_->dragID);
    if (pendingRemoteDrag_->controllerGestureID == controllerGestureID_) {
        armPendingDrag();
        logInfo("DRAG][ARM", "id=" + id + " reason=" + reason);
        returnRemoteDragToStart("pointer-returned-to-mac id=" + id);
        return;
    }
    logInfo("DRAG][ARM", "ignore stale offer id=" + id +
                             " offer_gesture=" + std::to_string(pendingRemoteDrag_->controllerGestureID) +
                             " current_gesture=" + std::to_string(controllerGestureID_));
    cancelGesture("gesture-mismatch id=" + id, false);
}

bool DragDropSessionController::handleControllerMouseUp(DragScreenPoint screenPoint, bool insideRemoteView) {
    if (role_ != SessionRole::controller) return false;
    const bool leftView = controllerGestureStartedInRemoteView_ && controllerGestureLeftRemoteView_;
    lastControllerMouseUp_ =
        ControllerMouseUpRecord{controllerGestureID_, uptime(), insideRemoteView, leftView, screenPoint};
    bool consumed = false;
    if (insideRemoteView) {
        completeRemoteDragInsideRemoteView("mouse-up-inside-remoteview");
    } else if (!leftView) {
        logInfo("DRAG][DROP", "ignore mouse-up: gesture did not leave remote view");
    } else if (pendingRemoteDrag_ && pendingRemoteDrag_->controllerGestureID == controllerGestureID_) {
        pendingRemoteDrag_->armed = true;
        consumeRemoteDropOnMac(screenPoint);
        consumed = true;
    } else if (!pendingRemoteDrag_) {
        logInfo("DRAG][DROP", "mouse-up cached awaiting late metadata");
    } else {
        const std::string id = std::to_string(pendingRemoteDrag_->dragID);
        logInfo("DRAG][DROP", "ignore stale offer id=" + id + " offer_gesture=" +
                                  std::to_string(pendingRemoteDrag_->controllerGestureID) +
                                  " completed_gesture=" + std::to_string(controllerGestureID_));
        cancelGesture("mouse-up-gesture-mismatch id=" + id, false);
        consumed = true;
    }
    clearControllerGestureFlags();
    return consumed;
}

void DragDropSessionController::completeRemoteDragInsideRemoteView(const std::string& reason) {
    if (!pendingRemoteDrag_) return;
    pendingRemoteExpiryTask_.cancel();
    const uint64_t id = pendingRemoteDrag_->dragID;
    pendingRemoteDrag_.reset();
    overlayText.set(std::nullopt);
    recordInsideCompletedRemoteDrag(id, reason);
}

void DragDropSessionController::recordInsideCompletedRemoteDrag(uint64_t dragID, const std::string& reason) {
    insideCompletedRemoteDragID_ = dragID;
    insideCompletedRemoteDragUptime_ = uptime();
    logInfo("DRAG][REMOTE_LOCAL_DROP",
            "id=" + std::to_string(dragID) +
                " action=preserve-Windows-drop ack=0 return_to_start=0 reason=" + reason);
}

void DragDropSessionController::consumeRemoteDropOnMac(DragScreenPoint point) {
    if (!pendingRemoteDrag_ || !pendingRemoteDrag_->armed || !isLive()) return;
    const SessionGeneration generation = *activeGeneration_;
    returnRemoteDragToStart("drop-consumed id=" + std::to_string(pendingRemoteDrag_->dragID));
    pendingRemoteExpiryTask_.cancel();
    const PendingRemoteDrag drag = *pendingRemoteDrag_;
    pendingRemoteDrag_.reset();
    overlayText.set(std::nullopt);
    consumedRemoteDragID_ = drag.dragID;
    consumedRemoteDragUptime_ = uptime();
    std::weak_ptr<DragDropSessionController> weak = weak_from_this();
    mainExecutor().postAfter(dropDeliverySeconds, [weak, generation, point, drag] {
        if (auto self = weak.lock()) self->deliverDrop(generation, point, drag);
    });
}

void DragDropSessionController::deliverDrop(SessionGeneration generation, DragScreenPoint point,
                                            const PendingRemoteDrag& drag) {
    if (!isLive(generation)) return;
    const std::string folder = fileTransferController_ ? fileTransferController_->incomingFilesFolder() : "";
    logInfo("DRAG][TARGET", "resolved point=" + pointText(point) + " path=" + folder);
    logInfo("DRAG][DROP",
            "trigger id=" + std::to_string(drag.dragID) + " target=" + folder + " point=" + pointText(point));
    if (fileTransferController_ && fileTransferController_->isAvailable()) {
        fileTransferController_->handleHTTPFileBegin(drag.httpBeginPayload, folder,
                                                     "remote drag drop id=" + std::to_string(drag.dragID));
    }
}

void DragDropSessionController::returnRemoteDragToStart(const std::string& reason) {
    if (!pendingRemoteDrag_ || pendingRemoteDrag_->remoteInputTerminated) return;
    const bool ok = acknowledgeWindowsRemoteDrag(reason);
    if (ok && pendingRemoteDrag_) pendingRemoteDrag_->remoteInputTerminated = true;
    if (!pendingRemoteDrag_) return;
    logInfo("DRAG][REMOTE_RETURN", "id=" + std::to_string(pendingRemoteDrag_->dragID) +
                                       " gesture=" + std::to_string(pendingRemoteDrag_->controllerGestureID) +
                                       " returned_to_remote_start=" + flagText(ok) + " reason=" + reason);
}

bool DragDropSessionController::acknowledgeWindowsRemoteDrag(const std::string& reason) {
    if (role_ != SessionRole::controller) return false;
    const bool ok = windowsRemoteDragAcknowledger_ ? windowsRemoteDragAcknowledger_() : false;
    logInfo("DRAG][ACK", "windows remote-drag ESC ack ok=" + flagText(ok) + " reason=" + reason);
    return ok;
}

void DragDropSessionController::schedulePendingRemoteExpiry(uint64_t dragID) {
    pendingRemoteExpiryTask_.cancel();
    std::weak_ptr<DragDropSessionController> weak = weak_from_this();
    pendingRemoteExpiryTask_ = mainExecutor().postAfter(pendingExpirySeconds, [weak, dragID] {
        auto self = weak.lock();
        if (!self || !self->pendingRemoteDrag_ || self->pendingRemoteDrag_->dragID != dragID) return;
        const std::string id = std::to_string(dragID);
        logInfo("DRAG][EXPIRE", "pending remote drag expired id=" + id);
        if (!self->pendingRemoteDrag_->remoteInputTerminated)
            self->acknowledgeWindowsRemoteDrag("expired id=" + id);
        self->pendingRemoteDrag_.reset();
        self->overlayText.set(std::nullopt);
        self->postMessage("远程拖出已过期");
    });
}

void DragDropSessionController::cancelGesture(const std::string& reason, bool showCancelledMessage) {
    pendingRemoteExpiryTask_.cancel();
    if (pendingRemoteDrag_) {
        logInfo("DRAG][CANCEL", "id=" + std::to_string(pendingRemoteDrag_->dragID) +
                                    " gesture=" + std::to_string(pendingRemoteDrag_->controllerGestureID) +
                                    " reason=" + reason);
        if (!pendingRemoteDrag_->remoteInputTerminated) acknowledgeWindowsRemoteDrag("cancel:" + reason);
        if (showCancelledMessage) postMessage("远程拖出已取消");
    }
    pendingRemoteDrag_.reset();
    overlayText.set(std::nullopt);
}

}  // namespace kavro
