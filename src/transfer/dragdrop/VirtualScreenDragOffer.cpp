// The virtual-screen file drag: takeover at the edge, return, and the offer
// after a release on the remote screen.
#include "transfer/dragdrop/VirtualScreenDragOffer.h"

#include <utility>

#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* vscreenTag = "DRAG][VSCREEN";

}  // namespace

void VirtualScreenDragOffer::handleVirtualScreenEntered(DragScreenPoint localPoint,
                                                        DragScreenPoint remotePoint) {
    auto& watched = source_->controlledGesture();
    if (!context_->isController() || !watched || !watched->leftDown || !watched->thresholdReached ||
        !watched->selectionReady || watched->selectedURLs.empty()) {
        logInfo(vscreenTag, "entry ignored because no captured local file drag");
        return;
    }
    auto& gesture = *watched;
    gesture.captureWindowShown = false;
    gesture.captureWindowExpired = true;
    gesture.captureEligible = false;
    gesture.virtualScreenEntered = true;
    context_->bridge->setCandidateAvailable(false);
    source_->controlledCaptureWindow().hide("virtual-screen-takeover");
    context_->resetLocalDragState("entered-virtual-screen-takeover");
    logInfo(vscreenTag, "entered seq=" + std::to_string(gesture.sequence) +
                            " count=" + std::to_string(gesture.selectedURLs.size()) +
                            " local=" + pointText(localPoint) + " remote=" + pointText(remotePoint));
}

void VirtualScreenDragOffer::handleVirtualScreenReturned(const std::string& reason) {
    auto& watched = source_->controlledGesture();
    if (!context_->isController() || !watched || !watched->virtualScreenEntered ||
        watched->virtualScreenTransferStarted) {
        return;
    }
    watched->virtualScreenEntered = false;
    source_->controlledCaptureWindow().hide("virtual-screen-return");
    context_->bridge->setCandidateAvailable(false);
    context_->resetLocalDragState("returned-from-virtual-screen-after-takeover");
    logInfo(vscreenTag, "returned seq=" + std::to_string(watched->sequence) + " reason=" + reason);
}

void VirtualScreenDragOffer::handleVirtualScreenRemoteRelease(DragScreenPoint remotePoint,
                                                              std::function<void(bool)> fileOfferFinished) {
    auto& watched = source_->controlledGesture();
    auto finish = [&fileOfferFinished](bool success) {
        if (fileOfferFinished) fileOfferFinished(success);
    };
    if (!context_->isController() || !context_->isLive() || !watched || !watched->virtualScreenEntered ||
        watched->virtualScreenTransferStarted || watched->selectedURLs.empty()) {
        logMessage("WARN", vscreenTag, "release ignored because virtual file gesture is unavailable");
        return finish(false);
    }
    const SessionGeneration generation = *context_->activeGeneration;
    auto& gesture = *watched;
    gesture.leftDown = false;
    gesture.virtualScreenTransferStarted = true;
    context_->bridge->setCandidateAvailable(false);
    source_->controlledCaptureWindow().hide("virtual-screen-remote-release");
    context_->resetLocalDragState("virtual-screen-remote-release");
    logInfo(vscreenTag, "release seq=" + std::to_string(gesture.sequence) +
                            " count=" + std::to_string(gesture.selectedURLs.size()) +
                            " remote=" + pointText(remotePoint));
    if (!context_->packetSender) {
        logMessage("ERROR", vscreenTag,
                   "HTTP begin unavailable seq=" + std::to_string(gesture.sequence) +
                       " reason=packet-sender-missing");
        watched.reset();
        return finish(false);
    }
    std::weak_ptr<VirtualScreenDragOffer> weak = weak_from_this();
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

void VirtualScreenDragOffer::startVirtualScreenOffer(uint64_t sequence, SessionGeneration generation,
                                                     std::vector<std::string> urls,
                                                     std::function<void(bool)> fileOfferFinished) {
    auto& watched = source_->controlledGesture();
    if (!watched || watched->sequence != sequence || !context_->isLive(generation)) {
        if (fileOfferFinished) fileOfferFinished(false);
        return;
    }
    if (!context_->fileTransfer || !context_->fileTransfer->isAvailable()) {
        logMessage("ERROR", vscreenTag,
                   "offer prepare unavailable seq=" + std::to_string(sequence) +
                       " reason=transfer-controller-missing");
        if (fileOfferFinished) fileOfferFinished(false);
        return;
    }
    std::weak_ptr<VirtualScreenDragOffer> weak = weak_from_this();
    // The completion may never run when the session changes meanwhile; the guard then reports the failure.
    struct Guard {
        std::function<void(bool)> finished;
        ~Guard() {
            if (finished) mainExecutor().post([finished = std::move(finished)] { finished(false); });
        }
    };
    auto guard = std::make_shared<Guard>();
    guard->finished = std::move(fileOfferFinished);
    context_->fileTransfer->prepareOffer(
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

void VirtualScreenDragOffer::finishVirtualScreenOffer(const PreparedFileOfferResult& result,
                                                      uint64_t sequence, SessionGeneration generation,
                                                      const std::function<void(bool)>& fileOfferFinished) {
    auto& watched = source_->controlledGesture();
    auto finish = [&fileOfferFinished](bool success) {
        if (fileOfferFinished) fileOfferFinished(success);
    };
    if (!context_->isLive(generation) || !watched || watched->sequence != sequence) return finish(false);
    if (!result.offer) {
        watched.reset();
        logMessage("ERROR", vscreenTag,
                   "offer prepare failed seq=" + std::to_string(sequence) +
                       " error=" + (result.failure ? result.failure->description() : std::string("-")));
        return finish(false);
    }
    const PreparedFileOffer& offer = *result.offer;
    context_->sendHTTPFileBegin(offer, "Mac Finder drag across virtual screen");
    logInfo(vscreenTag, "HTTP begin sent seq=" + std::to_string(sequence) +
                            " transfer=" + std::to_string(offer.transferID) +
                            " items=" + std::to_string(offer.payload.itemCount) +
                            " bytes=" + std::to_string(offer.payload.totalBytes) + " local_drag_state=idle");
    finish(true);
    source_->scheduleControlledGestureCleanup(sequence);
}

}  // namespace kavro
