#include "ui/MainWindowView.h"

#include <QMetaObject>
#include <QResizeEvent>

#include "platform/linux/qt/GLVideoSurfaceView.h"
#include "platform/linux/qt/RasterVideoSurfaceView.h"
#include "platform/linux/qt/VideoViewChoice.h"
#include "runtime/Logger.h"
#include "session/AppEnvironment.h"
#include "ui/AppModel.h"
#include "ui/BottomConnectView.h"
#include "ui/PermissionRequestPanel.h"
#include "ui/RemoteInputCaptureRepresentable.h"
#include "ui/RenderModeMenuButton.h"
#include "video_receive/VideoFramePresenter.h"
#include "video_receive/VideoRenderer.h"

namespace kavro {

namespace {

constexpr int menuMargin = 16;

QWidget* makeLayer(QWidget* parent, const char* name) {
    auto* layer = new QWidget(parent);
    layer->setObjectName(name);
    layer->setAttribute(Qt::WA_TransparentForMouseEvents);
    return layer;
}

// Marks a layer's place in the stacking order until its view is installed.
QWidget* makePlaceholder(QWidget* parent, const char* name) {
    QWidget* placeholder = makeLayer(parent, name);
    placeholder->hide();
    return placeholder;
}

}  // namespace

const std::vector<std::pair<std::string, std::vector<VideoRenderMode>>>& renderModeMenuSections() {
    using M = VideoRenderMode;
    static const std::vector<std::pair<std::string, std::vector<VideoRenderMode>>> sections = {
        {"基准", {M::originalSize, M::stretchFill}},
        {"常规满窗",
         {M::stretchLanczosClean, M::stretchSmooth, M::stretchNearest, M::aspectCropFill,
          M::stretchPixelCenterLinear}},
        {"深度缩小",
         {M::stretchMultiPassLanczos, M::stretchMultiPassSharp, M::stretchArea2, M::stretchArea2Sharp,
          M::stretchArea4, M::stretchArea4Sharp, M::stretchIntegerBoxLanczos, M::stretchIntegerBoxSharp}},
        {"重建与 Gamma",
         {M::stretchBicubicCatmullRom, M::stretchBicubicMitchell, M::stretchBicubicHermite,
          M::stretchBicubicBSpline, M::stretchGammaLanczos, M::stretchGammaLanczosSharp}},
        {"桌面文字实验",
         {M::stretchDefringeWeak, M::stretchDefringeStrong, M::stretchGrayscaleSharp,
          M::stretchAdaptiveDesktop}},
        {"对比度与黑位",
         {M::stretchContrast108, M::stretchContrast115, M::stretchContrast125, M::stretchBlackLevel,
          M::stretchWhiteBlackExpand, M::stretchSCurveSoft, M::stretchSCurveStrong, M::stretchLimitedToFull,
          M::stretchLocalContrast, M::stretchDesktopHighContrast, M::stretchDirectSRGB,
          M::stretchDirectSRGBContrast}},
    };
    return sections;
}

std::pair<Size, Size> inputCaptureSizes(const VideoMetricsSnapshot& metrics) {
    const auto pick = [](int64_t first, int64_t second) {
        return static_cast<double>(first > 0 ? first : second);
    };
    const Size stream{pick(metrics.streamWidth, metrics.desktopWidth),
                      pick(metrics.streamHeight, metrics.desktopHeight)};
    const Size desktop{pick(metrics.desktopWidth, metrics.streamWidth),
                       pick(metrics.desktopHeight, metrics.streamHeight)};
    return {stream, desktop};
}

namespace {

bool isControllingPeer(const RuntimeSnapshot& snapshot) {
    return rawString(snapshot.session) == "CONNECTED_CONTROLLER";
}

}  // namespace

bool shouldShowTransferProgress(const RuntimeSnapshot& snapshot) {
    if (rawString(snapshot.role) != "CONTROLLER") return false;
    return rawString(snapshot.transfer.state) != "idle";
}

MainWindowView::MainWindowView(std::shared_ptr<AppModel> model, std::shared_ptr<AppEnvironment> environment,
                               std::shared_ptr<platform::GlobalPointer> globalPointer, Handlers handlers,
                               QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      environment_(std::move(environment)),
      runtimeStore_(environment_->runtimeStore()),
      presenter_(environment_->presenter()),
      handlers_(std::move(handlers)) {
    // The window's minimum size (640 x 360) holds the menu bar too, so the view sets none of its own.
    setObjectName("KavroMainWindowView");
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);

    std::shared_ptr<platform::VideoSurface> surface;
    const platform::VideoViewChoice choice = platform::videoViewChoice();
    if (choice.kind == platform::VideoViewKind::raster) {
        auto* view = new platform::RasterVideoSurfaceView(this);
        surface = view->surface();
        videoView_ = view;
    } else {
        auto* view = new platform::GLVideoSurfaceView(this);
        surface = view->surface();
        videoView_ = view;
    }
    logInfo("VIDEO][RENDER][VIEW", std::string("view=") +
                                       (choice.kind == platform::VideoViewKind::raster ? "raster" : "gl") +
                                       " gl_renderer=" + choice.glRenderer.value_or("-") +
                                       " override=" + (choice.overridden ? "1" : "0"));
    videoView_->setObjectName("KavroVideoSurface");
    videoView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    renderer_ = VideoRenderer::make(std::move(surface));
    renderer_->setRenderMode(model_->videoRenderMode.get());
    if (presenter_) {
        presenter_->setDesiredRenderMode(model_->videoRenderMode.get());
        presenter_->attach(renderer_);
    }

    inputCaptureLayer_ = makeLayer(this, "KavroInputCaptureLayer");
    if (auto input = environment_->inputSessionController()) {
        inputCapture_ = std::make_unique<RemoteInputCaptureRepresentable>(
            input, environment_->dragDropGestures(), presenter_, std::move(globalPointer),
            environment_->virtualScreenController());
        setInputCaptureView(inputCapture_->makeView());
    }
    dragDropLayer_ = makePlaceholder(this, "KavroDragDropLayer");
    std::weak_ptr<AppModel> weakModel = model_;
    renderModeMenu_ = new RenderModeMenuButton(this, [weakModel](VideoRenderMode mode) {
        if (auto model = weakModel.lock()) model->selectVideoRenderMode(mode);
    });
    renderModeMenu_->setObjectName("KavroRenderModeButton");
    std::weak_ptr<AppEnvironment> weakEnvironment = environment_;
    connectBar_ = new BottomConnectView(this, [weakEnvironment] {
        if (auto environment = weakEnvironment.lock()) environment->commands().mainButtonPressed();
    });
    connectBar_->setObjectName("KavroConnectBar");
    statePanelLayer_ = makePlaceholder(this, "KavroStatePanelLayer");
    transferPanelLayer_ = makePlaceholder(this, "KavroTransferPanelLayer");
    permissionPanelLayer_ = makePlaceholder(this, "KavroPermissionPanelLayer");
    for (QWidget* layer :
         {videoView_, inputCaptureLayer_, dragDropLayer_, static_cast<QWidget*>(renderModeMenu_),
          static_cast<QWidget*>(connectBar_), statePanelLayer_, transferPanelLayer_, permissionPanelLayer_}) {
        layer->raise();
    }

    const auto changed = [this](const auto&) { scheduleRefresh(); };
    subscriptions_.push_back(runtimeStore_->snapshotChanged().subscribe(changed));
    subscriptions_.push_back(model_->videoRenderMode.subscribe(changed));
    subscriptions_.push_back(model_->useChinese.subscribe(changed));
    subscriptions_.push_back(model_->showStateView.subscribe(changed));
    subscriptions_.push_back(model_->showTransferProgress.subscribe(changed));
    subscriptions_.push_back(environment_->permissionReport.subscribe(changed));
    refresh();
}

MainWindowView::~MainWindowView() {
    subscriptions_.clear();
    if (presenter_) presenter_->detach(renderer_);
    renderer_->stop();
}

void MainWindowView::scheduleRefresh() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshScheduled_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

void MainWindowView::refresh() {
    const RuntimeSnapshot& snapshot = runtimeStore_->snapshot();
    const VideoRenderMode mode = model_->videoRenderMode.get();

    // The video surface: attached again and given the mode on every rebuild.
    if (presenter_) {
        presenter_->attach(renderer_);
        presenter_->setDesiredRenderMode(mode);
    }
    renderer_->setRenderMode(mode);
    if (inputCapture_) {
        const auto [stream, desktop] = inputCaptureSizes(snapshot.videoMetrics);
        inputCapture_->update(environment_->inputSessionController()->isRemoteInputActive(), stream, desktop);
    }

    const bool controlling = isControllingPeer(snapshot);
    renderModeMenu_->setCurrentMode(mode);
    renderModeMenu_->setVisible(controlling);
    connectBar_->setPresentation(mainButtonState(snapshot, model_->useChinese.get()));
    connectBar_->setVisible(!controlling);
    // The state, transfer and permission panels decide their own visibility once installed.
    layOutLayers();
    if (handlers_.updated) handlers_.updated();
}

void MainWindowView::layOutLayers() {
    const QRect all = rect();
    videoView_->setGeometry(all);
    inputCaptureLayer_->setGeometry(all);
    if (inputCaptureView_) inputCaptureView_->setGeometry(inputCaptureLayer_->rect());
    for (const auto& view : installedViews_) {
        if (view) view->setGeometry(all);
    }
    const QSize menuSize = renderModeMenu_->sizeHint();
    renderModeMenu_->setGeometry(all.width() - menuMargin - menuSize.width(), menuMargin, menuSize.width(),
                                 menuSize.height());
    connectBar_->setContainerSize(all.size());
    if (permissionPanel_) {
        permissionPanel_->setPlacement(connectBar_->isHidden() ? QRect() : connectBar_->geometry(),
                                       isControllingPeer(runtimeStore_->snapshot()));
    }
}

void MainWindowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOutLayers();
}

void MainWindowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (handlers_.appeared) handlers_.appeared();
}

void MainWindowView::install(QWidget* placeholder, QWidget* view) {
    if (!view) return;
    view->setParent(this);
    view->stackUnder(placeholder);
    view->setGeometry(rect());
    view->show();
    installedViews_.push_back(view);
}

void MainWindowView::setInputCaptureView(QWidget* view) {
    if (!view) return;
    inputCaptureView_ = view;
    view->setParent(inputCaptureLayer_);
    view->setGeometry(inputCaptureLayer_->rect());
    view->show();
    inputCaptureLayer_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void MainWindowView::setDragDropOverlay(QWidget* view) {
    install(dragDropLayer_, view);
}
void MainWindowView::setStatePanel(QWidget* view) {
    install(statePanelLayer_, view);
}
void MainWindowView::setTransferPanel(QWidget* view) {
    install(transferPanelLayer_, view);
}
void MainWindowView::setPermissionPanel(PermissionRequestPanel* view) {
    permissionPanel_ = view;
    install(permissionPanelLayer_, view);
    layOutLayers();
}

}  // namespace kavro
