#include "ui/RemoteInputCaptureRepresentable.h"

namespace kavro {

RemoteInputCaptureRepresentable::RemoteInputCaptureRepresentable(
    std::weak_ptr<InputSessionController> controller, std::shared_ptr<RemoteDragGestures> dragDropController,
    std::shared_ptr<VideoFramePresenter> videoPresenter,
    std::shared_ptr<platform::GlobalPointer> globalPointer,
    std::weak_ptr<const VirtualScreenInputHold> virtualScreen)
    : globalPointer_(std::move(globalPointer)),
      view_(RemoteInputCaptureView::create(std::move(controller), std::move(dragDropController),
                                           std::move(videoPresenter), globalPointer_,
                                           std::move(virtualScreen))) {}

QWidget* RemoteInputCaptureRepresentable::makeView() {
    if (widget_) return widget_;
    widget_ = new platform::QtInputCaptureWidget(globalPointer_);
    widget_->setObjectName("KavroRemoteInputCapture");
    view_->attach(widget_);
    widget_->setEventHandler(view_);
    return widget_;
}

void RemoteInputCaptureRepresentable::update(bool enabled, Size streamSize, Size desktopSize) {
    view_->configure(enabled, streamSize, desktopSize);
}

}  // namespace kavro
