#include "session/DragDropGestures.h"

namespace kavro {

namespace {

std::optional<DragScreenPoint> pictureSourcePoint(Point viewPoint, const VideoViewportMapping& mapping) {
    const auto point = mapping.remotePoint(viewPoint);
    if (!point) return std::nullopt;
    return DragScreenPoint{point->x, point->y};
}

}  // namespace

SessionRole DragDropGestures::role() const {
    const auto controller = controller_.lock();
    return controller ? controller->role() : SessionRole::none;
}

bool DragDropGestures::hasArmedPendingRemoteDrag() const {
    const auto controller = controller_.lock();
    return controller && controller->hasArmedPendingRemoteDrag();
}

void DragDropGestures::beginControllerGesture(bool startedInRemoteView) {
    if (auto controller = controller_.lock()) controller->beginControllerGesture(startedInRemoteView);
}

void DragDropGestures::handlePointerReturnedToLocalScreen(const std::string& reason) {
    if (auto controller = controller_.lock()) controller->handlePointerReturnedToMac(reason);
}

bool DragDropGestures::handleControllerMouseUp(Point screenPoint, bool insideRemoteView) {
    const auto controller = controller_.lock();
    return controller &&
           controller->handleControllerMouseUp({screenPoint.x, screenPoint.y}, insideRemoteView);
}

void DragDropGestures::cancelGesture(const std::string& reason, bool announce) {
    if (auto controller = controller_.lock()) controller->cancelGesture(reason, announce);
}

void DragDropGestures::clearControllerGestureFlags() {
    if (auto controller = controller_.lock()) controller->clearControllerGestureFlags();
}

void DragDropGestures::updateLocalDragHover(bool active, bool insideRemoteVideo) {
    if (auto controller = controller_.lock()) controller->updateLocalDragHover(active, insideRemoteVideo);
}

bool DragDropGestures::isPointInsideRemoteVideo(Point viewPoint, const VideoViewportMapping& mapping) {
    const auto controller = controller_.lock();
    return controller && controller->isPointInsideRemoteVideo(pictureSourcePoint(viewPoint, mapping));
}

bool DragDropGestures::handleLocalFilesDropped(const std::vector<std::string>& fileURLs, Point viewPoint,
                                               const VideoViewportMapping& mapping) {
    const auto controller = controller_.lock();
    return controller &&
           controller->handleLocalFilesDropped(fileURLs, pictureSourcePoint(viewPoint, mapping));
}

void DragDropGestures::handleVirtualScreenEntered(Point localPoint, Point remotePoint) {
    if (auto controller = controller_.lock()) {
        controller->handleVirtualScreenEntered({localPoint.x, localPoint.y}, {remotePoint.x, remotePoint.y});
    }
}

void DragDropGestures::handleVirtualScreenRemoteRelease(Point remotePoint,
                                                        std::function<void(bool)> completion) {
    if (auto controller = controller_.lock()) {
        controller->handleVirtualScreenRemoteRelease({remotePoint.x, remotePoint.y}, std::move(completion));
    } else if (completion) {
        completion(false);
    }
}

void DragDropGestures::handleVirtualScreenReturned(const std::string& reason) {
    if (auto controller = controller_.lock()) controller->handleVirtualScreenReturned(reason);
}

void DragDropGestures::handleControllerEscapeAcknowledgement() {
    if (auto controller = controller_.lock()) controller->handleControllerEscapeAcknowledgement();
}

}  // namespace kavro
