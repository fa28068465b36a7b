// The content of the main window, layered back to front: black, the remote
// video surface, the input capture layer, the drag-and-drop overlay slot, the
// render-mode menu (while this machine controls the peer) or the connect
// button bar (in every other state), then the slots of the state, transfer and
// permission panels. Rebuilt on every published change of the settings model
// and the runtime store (coalesced to one rebuild per event-loop turn). It
// owns the video view and its renderer, attached to the presenter for as long
// as the view lives. UI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Observable.h"
#include "model/Geometry.h"
#include "model/RuntimeSnapshot.h"
#include "model/VideoRenderMode.h"
#include "platform/GlobalPointer.h"

class QMenu;

namespace kavro {

class AppEnvironment;
class AppModel;
class BottomConnectView;
class PermissionRequestPanel;
class RemoteInputCaptureRepresentable;
class RenderModeMenuButton;
class RuntimeStore;
class VideoFramePresenter;
class VideoRenderer;

// The mode menu's sections in order; every mode appears exactly once.
const std::vector<std::pair<std::string, std::vector<VideoRenderMode>>>& renderModeMenuSections();
// The sizes the input capture view is given: each side from the stream, else
// from the desktop (stream size), and the other way round (desktop size).
std::pair<Size, Size> inputCaptureSizes(const VideoMetricsSnapshot& metrics);
// The transfer panel shows for the controller while a transfer is not idle.
bool shouldShowTransferProgress(const RuntimeSnapshot& snapshot);

class MainWindowView : public QWidget {
  public:
    struct Handlers {
        // Every rebuild (the window accessor: configures the window).
        std::function<void()> updated;
        // Every time the content is shown.
        std::function<void()> appeared;
    };

    // `globalPointer` is the desktop's pointer, which the capture view follows beyond the window.
    MainWindowView(std::shared_ptr<AppModel> model, std::shared_ptr<AppEnvironment> environment,
                   std::shared_ptr<platform::GlobalPointer> globalPointer, Handlers handlers,
                   QWidget* parent = nullptr);
    ~MainWindowView() override;

    // Rebuilds now from the current snapshot and settings.
    void refresh();

    // The GL view, or the raster view where GL is rendered in software.
    QWidget* videoView() const { return videoView_; }
    const std::shared_ptr<VideoRenderer>& renderer() const { return renderer_; }
    BottomConnectView* connectBar() const { return connectBar_; }
    RenderModeMenuButton* renderModeMenu() const { return renderModeMenu_; }
    // The input capture over the picture; none without a controller input session.

    // Slots for the views of other parts of the interface.
    // The input capture layer lies above the video and below every overlay,
    // fills the content and lets the mouse through while empty; an installed
    // view fills it and takes the mouse. That view should read
    // isRemoteInputActive and inputCaptureSizes() on each rebuild.
    void setInputCaptureView(QWidget* view);
    // The overlay and the panels are stacked at their places (drag overlay
    // under the menu and the bar; state, transfer, permission panels above
    // them, in that order) and given the content's whole size: outside what
    // they draw they must let the mouse through themselves.
    void setDragDropOverlay(QWidget* view);
    void setStatePanel(QWidget* view);
    void setTransferPanel(QWidget* view);
    // The permission card is also told where the connect bar is, and whether this machine controls a peer.
    void setPermissionPanel(PermissionRequestPanel* view);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void scheduleRefresh();
    void layOutLayers();
    void install(QWidget* placeholder, QWidget* view);

    std::shared_ptr<AppModel> model_;
    std::shared_ptr<AppEnvironment> environment_;
    std::shared_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<VideoFramePresenter> presenter_;
    Handlers handlers_;

    QWidget* videoView_ = nullptr;
    std::shared_ptr<VideoRenderer> renderer_;
    QWidget* inputCaptureLayer_ = nullptr;
    QWidget* dragDropLayer_ = nullptr;
    RenderModeMenuButton* renderModeMenu_ = nullptr;
    BottomConnectView* connectBar_ = nullptr;
    QWidget* statePanelLayer_ = nullptr;
    QWidget* transferPanelLayer_ = nullptr;
    QWidget* permissionPanelLayer_ = nullptr;
    QPointer<QWidget> inputCaptureView_;
    QPointer<PermissionRequestPanel> permissionPanel_;
    std::unique_ptr<RemoteInputCaptureRepresentable> inputCapture_;
    std::vector<QPointer<QWidget>> installedViews_;

    bool refreshScheduled_ = false;
    std::vector<Subscription> subscriptions_;
};

}  // namespace kavro
