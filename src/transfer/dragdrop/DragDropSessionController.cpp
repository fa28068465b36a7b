// The session of drag and drop: the collaborators follow it, in this order.
#include "transfer/dragdrop/DragDropSessionController.h"

#include "model/EnumTraits.h"
#include "runtime/Logger.h"

namespace kavro {

std::shared_ptr<DragDropSessionController> DragDropSessionController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<VirtualScreenFileDragBridge> bridge,
    DragDropServices services) {
    auto context = std::make_shared<DragDropSessionContext>(std::move(runtimeStore), std::move(bridge),
                                                            std::move(services));
    auto remoteView = std::make_shared<RemoteViewDrop>(context);
    return std::shared_ptr<DragDropSessionController>(
        new DragDropSessionController(std::move(context), std::move(remoteView)));
}

DragDropSessionController::DragDropSessionController(std::shared_ptr<DragDropSessionContext> context,
                                                     std::shared_ptr<RemoteViewDrop> remoteView)
    : overlayText(remoteView->overlayText),
      context_(std::move(context)),
      remoteView_(std::move(remoteView)),
      source_(std::make_shared<ControlledDragSource>(context_,
                                                     [weak = std::weak_ptr(remoteView_)] {
                                                         const auto view = weak.lock();
                                                         return view &&
                                                                view->controllerGestureStartedInRemoteView();
                                                     })),
      virtualScreenOffer_(std::make_shared<VirtualScreenDragOffer>(context_, source_)) {
    // A gesture on the remote picture belongs to the remote machine, not to a local file drag.
    remoteView_->setRemoteViewGestureHandler([weak = std::weak_ptr(source_)] {
        if (auto source = weak.lock()) source->suppressControlledCaptureForRemoteViewGesture();
    });
}

void DragDropSessionController::start(SessionRole role, SessionGeneration generation) {
    stop("replace drag/drop session");
    context_->role = role;
    context_->activeGeneration = generation;
    context_->resetLocalDragState("session-start");
    if (role == SessionRole::controller || role == SessionRole::controlled) source_->start(generation);
    logInfo("DRAG",
            "session start generation=" + std::to_string(generation.rawValue) + " role=" + rawString(role));
}

void DragDropSessionController::stop(const std::string& reason) {
    context_->bridge->setCandidateAvailable(false);
    source_->stop(reason);
    remoteView_->stop();
    context_->activeGeneration.reset();
    context_->role = SessionRole::none;
    overlayText.set(std::nullopt);
    context_->resetLocalDragState("session-stop:" + reason);
    logInfo("DRAG", "session stop reason=" + reason);
}

}  // namespace kavro
