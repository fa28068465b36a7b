// Drops onto the remote picture and drags out of it, on the controller.
#include "transfer/dragdrop/RemoteViewDrop.h"

#include "base/FileSystem.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "transfer/files/FileURL.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

std::string armedOverlay(int64_t count) {
    return "远程文件 " + std::to_string(count) + " 项：在本地位置释放";
}

std::string armedMessage(int64_t count) {
    return "远程拖出：" + std::to_string(count) + " 项，在本地文件管理器或桌面位置释放";
}

// The peer's drag description with its HTTP begin payload, or none (logged) when either does not decode.
std::optional<RemoteDragInfo> decodeAnnouncement(const Bytes& payload) {
    try {
        RemoteDragInfo info = decodeRemoteDragInfo(payload);
        if (info.dragID == 0 || info.count <= 0 || info.httpBeginPayload.empty()) {
            throw WireCodingError::invalidValue("remote drag metadata missing HTTP payload");
        }
        (void)HTTPFileBeginPayload::decode(ByteView(info.httpBeginPayload));
        return info;
    } catch (const WireCodingError& error) {
        logMessage(
            "ERROR", "DRAG][REMOTE",
            "invalid metadata bytes=" + std::to_string(payload.size()) + " error=" + error.description());
    } catch (const std::exception& error) {
        logMessage("ERROR", "DRAG][REMOTE",
                   "invalid metadata bytes=" + std::to_string(payload.size()) + " error=" + error.what());
    }
    return std::nullopt;
}

}  // namespace

RemoteViewDrop::~RemoteViewDrop() {
    pendingRemoteExpiryTask_.cancel();
}

void RemoteViewDrop::stop() {
    pendingRemoteExpiryTask_.cancel();
    pendingRemoteDrag_.reset();
    lastControllerMouseUp_.reset();
    controllerGestureStartedInRemoteView_ = false;
    controllerGestureLeftRemoteView_ = false;
    controllerGestureID_ = 0;
    consumedRemoteDragID_ = 0;
    consumedRemoteDragUptime_ = 0;
    insideCompletedRemoteDragID_ = 0;
    insideCompletedRemoteDragUptime_ = 0;
}

void RemoteViewDrop::beginControllerGesture(bool inRemoteView) {
    if (!context_->isController()) return;
    if (pendingRemoteDrag_) cancelGesture("new-controller-gesture", false);
    controllerGestureID_ = controllerGestureID_ == UINT64_MAX ? 1 : controllerGestureID_ + 1;
    controllerGestureStartedInRemoteView_ = inRemoteView;
    controllerGestureLeftRemoteView_ = false;
    lastControllerMouseUp_.reset();
    if (inRemoteView && remoteViewGestureHandler_) remoteViewGestureHandler_();
    logInfo("DRAG][GESTURE", "mouse-down gesture=" + std::to_string(controllerGestureID_) +
                                 " remote=" + flagText(inRemoteView));
}

void RemoteViewDrop::updateLocalDragHover(bool active, bool insideRemoteVideo) {
    if (!context_->isController()) {
        overlayText.set(std::nullopt);
        return;
    }
    if (active) {
        overlayText.set(std::string(insideRemoteVideo ? "释放以传输文件到远端" : "请拖到远程画面区域"));
    } else if (!pendingRemoteDrag_) {
        overlayText.set(std::nullopt);
    }
}

bool RemoteViewDrop::isPointInsideRemoteVideo(const std::optional<DragScreenPoint>& sourcePoint) const {
    return context_->isController() && context_->isLive() && sourcePoint.has_value();
}

bool RemoteViewDrop::handleLocalFilesDropped(const std::vector<std::string>& fileURLs,
                                             const std::optional<DragScreenPoint>& sourcePoint) {
    if (!isPointInsideRemoteVideo(sourcePoint) || !context_->activeGeneration || fileURLs.empty()) {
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
    if (context_->fileTransfer && context_->fileTransfer->isAvailable()) {
        std::weak_ptr<RemoteViewDrop> weak = weak_from_this();
        const SessionGeneration generation = *context_->activeGeneration;
        context_->fileTransfer->prepareOffer(urls, [weak, generation](const PreparedFileOfferResult& result) {
            auto self = weak.lock();
            if (!self || !self->context_->isLive(generation)) return;
            self->finishViewDropOffer(result);
        });
    }
    return true;
}

void RemoteViewDrop::finishViewDropOffer(const PreparedFileOfferResult& result) {
    if (!result.offer) {
        logMessage(
            "ERROR", "DRAG][LOCAL_DROP",
            "prepare failed error=" + (result.failure ? result.failure->description() : std::string("-")));
        return;
    }
    const PreparedFileOffer& offer = *result.offer;
    context_->sendHTTPFileBegin(offer, "Mac Finder drop into remote video");
    logInfo("DRAG][LOCAL_DROP", "HTTP begin sent transfer=" + std::to_string(offer.transferID) +
                                    " items=" + std::to_string(offer.payload.itemCount) +
                                    " total=" + std::to_string(offer.payload.totalBytes));
}

void RemoteViewDrop::handleRemoteDragInfo(const Bytes& payload) {
    if (!context_->isController() || !context_->isLive()) {
        logInfo("DRAG][REMOTE", "ignored metadata while not controller");
        return;
    }
    const std::optional<RemoteDragInfo> decoded = decodeAnnouncement(payload);
    if (!decoded) return;
    const RemoteDragInfo& info = *decoded;
    const double now = context_->uptime();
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
        context_->postMessage(armedMessage(info.count));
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

void RemoteViewDrop::armPendingDrag() {
    pendingRemoteDrag_->armed = true;
    overlayText.set(armedOverlay(pendingRemoteDrag_->count));
    context_->postMessage(armedMessage(pendingRemoteDrag_->count));
}

void RemoteViewDrop::handlePointerReturnedToMac(const std::string& reason) {
    if (!context_->isController() || !controllerGestureStartedInRemoteView_) return;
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

bool RemoteViewDrop::handleControllerMouseUp(DragScreenPoint screenPoint, bool insideRemoteView) {
    if (!context_->isController()) return false;
    const bool leftView = controllerGestureStartedInRemoteView_ && controllerGestureLeftRemoteView_;
    lastControllerMouseUp_ = ControllerMouseUpRecord{controllerGestureID_, context_->uptime(),
                                                     insideRemoteView, leftView, screenPoint};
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

void RemoteViewDrop::completeRemoteDragInsideRemoteView(const std::string& reason) {
    if (!pendingRemoteDrag_) return;
    pendingRemoteExpiryTask_.cancel();
    const uint64_t id = pendingRemoteDrag_->dragID;
    pendingRemoteDrag_.reset();
    overlayText.set(std::nullopt);
    recordInsideCompletedRemoteDrag(id, reason);
}

void RemoteViewDrop::recordInsideCompletedRemoteDrag(uint64_t dragID, const std::string& reason) {
    insideCompletedRemoteDragID_ = dragID;
    insideCompletedRemoteDragUptime_ = context_->uptime();
    logInfo("DRAG][REMOTE_LOCAL_DROP",
            "id=" + std::to_string(dragID) +
                " action=preserve-Windows-drop ack=0 return_to_start=0 reason=" + reason);
}

void RemoteViewDrop::consumeRemoteDropOnMac(DragScreenPoint point) {
    if (!pendingRemoteDrag_ || !pendingRemoteDrag_->armed || !context_->isLive()) return;
    const SessionGeneration generation = *context_->activeGeneration;
    returnRemoteDragToStart("drop-consumed id=" + std::to_string(pendingRemoteDrag_->dragID));
    pendingRemoteExpiryTask_.cancel();
    const PendingRemoteDrag drag = *pendingRemoteDrag_;
    pendingRemoteDrag_.reset();
    overlayText.set(std::nullopt);
    consumedRemoteDragID_ = drag.dragID;
    consumedRemoteDragUptime_ = context_->uptime();
    std::weak_ptr<RemoteViewDrop> weak = weak_from_this();
    mainExecutor().postAfter(dropDeliverySeconds, [weak, generation, point, drag] {
        if (auto self = weak.lock()) self->deliverDrop(generation, point, drag);
    });
}

void RemoteViewDrop::deliverDrop(SessionGeneration generation, DragScreenPoint point,
                                 const PendingRemoteDrag& drag) {
    if (!context_->isLive(generation)) return;
    const std::string folder = context_->fileTransfer ? context_->fileTransfer->incomingFilesFolder() : "";
    logInfo("DRAG][TARGET", "resolved point=" + pointText(point) + " path=" + folder);
    logInfo("DRAG][DROP",
            "trigger id=" + std::to_string(drag.dragID) + " target=" + folder + " point=" + pointText(point));
    if (context_->fileTransfer && context_->fileTransfer->isAvailable()) {
        context_->fileTransfer->handleHTTPFileBegin(drag.httpBeginPayload, folder,
                                                    "remote drag drop id=" + std::to_string(drag.dragID));
    }
}

void RemoteViewDrop::returnRemoteDragToStart(const std::string& reason) {
    if (!pendingRemoteDrag_ || pendingRemoteDrag_->remoteInputTerminated) return;
    const bool ok = acknowledgeWindowsRemoteDrag(reason);
    if (ok && pendingRemoteDrag_) pendingRemoteDrag_->remoteInputTerminated = true;
    if (!pendingRemoteDrag_) return;
    logInfo("DRAG][REMOTE_RETURN", "id=" + std::to_string(pendingRemoteDrag_->dragID) +
                                       " gesture=" + std::to_string(pendingRemoteDrag_->controllerGestureID) +
                                       " returned_to_remote_start=" + flagText(ok) + " reason=" + reason);
}

bool RemoteViewDrop::acknowledgeWindowsRemoteDrag(const std::string& reason) {
    if (!context_->isController()) return false;
    const bool ok = windowsRemoteDragAcknowledger_ ? windowsRemoteDragAcknowledger_() : false;
    logInfo("DRAG][ACK", "windows remote-drag ESC ack ok=" + flagText(ok) + " reason=" + reason);
    return ok;
}

void RemoteViewDrop::schedulePendingRemoteExpiry(uint64_t dragID) {
    pendingRemoteExpiryTask_.cancel();
    std::weak_ptr<RemoteViewDrop> weak = weak_from_this();
    pendingRemoteExpiryTask_ = mainExecutor().postAfter(pendingExpirySeconds, [weak, dragID] {
        auto self = weak.lock();
        if (!self || !self->pendingRemoteDrag_ || self->pendingRemoteDrag_->dragID != dragID) return;
        const std::string id = std::to_string(dragID);
        logInfo("DRAG][EXPIRE", "pending remote drag expired id=" + id);
        if (!self->pendingRemoteDrag_->remoteInputTerminated)
            self->acknowledgeWindowsRemoteDrag("expired id=" + id);
        self->pendingRemoteDrag_.reset();
        self->overlayText.set(std::nullopt);
        self->context_->postMessage("远程拖出已过期");
    });
}

void RemoteViewDrop::cancelGesture(const std::string& reason, bool showCancelledMessage) {
    pendingRemoteExpiryTask_.cancel();
    if (pendingRemoteDrag_) {
        logInfo("DRAG][CANCEL", "id=" + std::to_string(pendingRemoteDrag_->dragID) +
                                    " gesture=" + std::to_string(pendingRemoteDrag_->controllerGestureID) +
                                    " reason=" + reason);
        if (!pendingRemoteDrag_->remoteInputTerminated) acknowledgeWindowsRemoteDrag("cancel:" + reason);
        if (showCancelledMessage) context_->postMessage("远程拖出已取消");
    }
    pendingRemoteDrag_.reset();
    overlayText.set(std::nullopt);
}

}  // namespace kavro
