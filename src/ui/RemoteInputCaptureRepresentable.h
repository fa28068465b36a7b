// The main window's input capture layer: the Qt capture widget over the remote
// picture and the capture view behind it. Made once with the window's content
// (makeView), given the session's enabled flag and the video sizes on every
// rebuild (update), and torn down when the widget goes (dismantled with the
// content). UI thread only.
#pragma once

#include <QPointer>
#include <memory>

#include "input/RemoteInputCaptureView.h"
#include "platform/linux/qt/QtInputCaptureWidget.h"

namespace kavro {

class RemoteInputCaptureRepresentable {
  public:
    RemoteInputCaptureRepresentable(std::weak_ptr<InputSessionController> controller,
                                    std::shared_ptr<RemoteDragGestures> dragDropController,
                                    std::shared_ptr<VideoFramePresenter> videoPresenter,
                                    std::shared_ptr<platform::GlobalPointer> globalPointer,
                                    std::weak_ptr<const VirtualScreenInputHold> virtualScreen = {});

    // The widget to install; its parent owns it from then on.
    QWidget* makeView();
    void update(bool enabled, Size streamSize, Size desktopSize);

    const std::shared_ptr<RemoteInputCaptureView>& view() const { return view_; }
    platform::QtInputCaptureWidget* widget() const { return widget_; }

  private:
    std::shared_ptr<platform::GlobalPointer> globalPointer_;
    std::shared_ptr<RemoteInputCaptureView> view_;
    QPointer<platform::QtInputCaptureWidget> widget_;
};

}  // namespace kavro
