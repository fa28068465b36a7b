// The video view and the capture layer at the scale this process runs at
// (CTest runs it at 1, at 1.5 and 2 through QT_SCALE_FACTOR, and at 1.5
// through Xft.dpi), on Xvfb, looked at as a person would: the screen's device
// pixels read back. Pixel for pixel, a one-pixel checkerboard from the peer
// lands on the device pixels unblurred, below a bar of 25 points (a fractional
// number of device pixels at 1.5); XTest puts the pointer on device pixels of
// the picture and each maps to the peer's pixel shown under it. The table of
// scales and positions against the video geometry runs at every scale.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <cmath>

#include "platform/linux/qt/QtInputCaptureWidget.h"
#include "platform/linux/qt/RasterVideoSurfaceView.h"
#include "platform/linux/qt/VideoSurfaceGeometry.h"
#include "platform/qt/QtTestSupport.h"
#include "support/RenderTestFrames.h"
#include "ui/ScreenGrab.h"
#include "video_receive/VideoViewportGeometry.h"

namespace kavro::test {
namespace {

using platform::DevicePixelGrid;

// The peer's picture: a one-pixel checkerboard, white at the top-left corner.
constexpr int peerWidth = 160;
constexpr int peerHeight = 100;
bool whiteAt(int x, int y) {
    return (x + y) % 2 == 0;
}
PixelBufferRef checkerboard() {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, peerWidth, peerHeight);
    for (int y = 0; y < peerHeight; ++y) {
        uint8_t* row = buffer->data() + size_t(y) * buffer->pitch();
        for (int x = 0; x < peerWidth; ++x) {
            const uint8_t v = whiteAt(x, y) ? 255 : 0;
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = v;
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

// Where a device pixel of the drawable shows the peer's pixel pixel for pixel: the plan's
// destination, turned top-down.
QPoint pictureOrigin(const VideoViewportSnapshot& viewport) {
    const Rect& d = viewport.destinationRect;
    return {int(d.minX()), int(viewport.drawableSize.height - d.maxY())};
}

TEST(DevicePixelGridTest, ViewPointsAtEachScaleMapToThePixelUnderThePointer) {
    // A picture shown pixel for pixel below a 25-point bar, at integer and fractional scales; Qt hands
    // a position as the device pixel divided by the scale (X11's scale factor or Xft.dpi, Wayland's
    // output scale).
    for (const double scale : {1.0, 1.25, 1.5, 1.75, 2.0, 3.0}) {
        const QPointF offset(0, 25);
        const QSizeF logical(400, 275);
        DevicePixelGrid grid;
        grid.scale = scale;
        grid.origin = {0, int(std::lround(25 * scale))};
        grid.size = {int(std::lround(400 * scale)), int(std::lround(275 * scale))};
        grid.logicalSize = logical;
        const Size drawable{double(grid.size.width()), double(grid.size.height())};
        const Size source{peerWidth, peerHeight};
        const auto plan = makeScalePlan(VideoRenderMode::originalSize, source, drawable,
                                        {logical.width(), logical.height()}, scale);
        ASSERT_TRUE(plan);
        VideoViewportMapping mapping;
        mapping.viewBounds = {0, 0, logical.width(), logical.height()};
        mapping.streamSize = source;
        mapping.desktopSize = source;
        mapping.viewport = viewportOf(*plan, source, drawable);
        const QPoint origin = pictureOrigin(*mapping.viewport);
        for (const int column : {0, 1, 2, 79, 80, 81, 158, 159}) {
            for (const int row : {0, 1, 49, 50, 99}) {
                const QPoint device = grid.origin + origin + QPoint(column, row);
                const QPointF position = QPointF(device) / scale - offset;
                const auto remote = mapping.remotePoint(grid.viewPoint(position, offset));
                EXPECT_EQ(remote, (Point{double(column), double(row)}))
                    << "scale " << scale << " peer pixel " << column << "," << row;
            }
        }
    }
}

// Records where the capture layer saw the pointer.
class PointerRecorder final : public platform::InputCaptureEventHandler {
  public:
    std::optional<Point> last;
    QPointF raw;
    void mouseEntered(const platform::InputCapturePointerEvent& e) override { last = e.viewPoint; }
    void mouseMoved(const platform::InputCapturePointerEvent& e) override { last = e.viewPoint; }
    void mouseExited(const platform::InputCapturePointerEvent&) override {}
    void mouseDragged(const platform::InputCapturePointerEvent& e) override { last = e.viewPoint; }
    void otherMouseDragged(const platform::InputCapturePointerEvent&) override {}
    bool mouseDown(const platform::InputCapturePointerEvent&) override { return false; }
    bool mouseUp(const platform::InputCapturePointerEvent&) override { return false; }
    bool rightMouseDown(const platform::InputCapturePointerEvent&) override { return false; }
    bool rightMouseUp(const platform::InputCapturePointerEvent&) override { return false; }
    bool otherMouseDown(const platform::InputCapturePointerEvent&) override { return false; }
    bool otherMouseUp(const platform::InputCapturePointerEvent&) override { return false; }
    bool scrollWheel(const platform::InputCaptureWheelEvent&) override { return false; }
    bool keyDown(const platform::InputCaptureKeyEvent&) override { return false; }
    bool keyUp(const platform::InputCaptureKeyEvent&) override { return false; }
    bool claimsKeyEquivalent(const platform::InputCaptureKeyEvent&) override { return false; }
    void windowDidResignKey() override {}
    void windowWillClose() override {}
    void movedToWindow(bool) override {}
    platform::InputCaptureDragOperation draggingEntered(const platform::InputCaptureFileDrag&) override {
        return platform::InputCaptureDragOperation::none;
    }
    platform::InputCaptureDragOperation draggingUpdated(const platform::InputCaptureFileDrag&) override {
        return platform::InputCaptureDragOperation::none;
    }
    void draggingExited() override {}
    bool prepareForDragOperation(const platform::InputCaptureFileDrag&) override { return false; }
    bool performDragOperation(const platform::InputCaptureFileDrag&) override { return false; }
    void concludeDragOperation() override {}
    void surfaceWillBeDestroyed() override {}
};

class RawPositions final : public QObject {
  public:
    explicit RawPositions(PointerRecorder* recorder) : recorder_(recorder) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseMove) recorder_->raw = static_cast<QMouseEvent*>(event)->position();
        return false;
    }

  private:
    PointerRecorder* recorder_;
};

class ScaledViewTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_QT();
        window = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
        window->setGeometry(0, 0, 400, 300);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, QColor(40, 40, 40));
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        view = new platform::RasterVideoSurfaceView(window.get(), 1);
        view->setGeometry(0, 25, 400, 275);
        capture = new platform::QtInputCaptureWidget(nullptr, window.get());
        capture->setGeometry(view->geometry());
        recorder = std::make_shared<PointerRecorder>();
        capture->setEventHandler(recorder);
        raw = std::make_unique<RawPositions>(recorder.get());
        capture->installEventFilter(raw.get());
        window->show();
        scale = window->devicePixelRatioF();
        ASSERT_TRUE(processEventsUntil([&] { return view->surface()->nextDrawable().has_value(); }));
        grid = platform::devicePixelGrid(*view);
        std::printf("scale %.2f, video view at device %d,%d %dx%d\n", scale, grid.origin.x(), grid.origin.y(),
                    grid.size.width(), grid.size.height());
        // Shown pixel for pixel, as the renderer plans it for this drawable.
        const auto geometry = view->surface()->geometry();
        const auto plan =
            makeScalePlan(VideoRenderMode::originalSize, {peerWidth, peerHeight}, geometry.drawableSize,
                          geometry.logicalSize, geometry.backingScaleFactor);
        ASSERT_TRUE(plan);
        viewport = viewportOf(*plan, {peerWidth, peerHeight}, geometry.drawableSize);
        auto request = drawRequestFor(VideoRenderMode::originalSize, checkerboard(), grid.size.width(),
                                      grid.size.height());
        ASSERT_TRUE(view->surface()->present(request));
        const uint64_t picture = view->surface()->pictureCount();
        ASSERT_TRUE(processEventsUntil([&] { return view->shownPicture() >= picture; }));
        processEventsUntil([] { return false; }, 0.3);
    }

    double scale = 1;
    std::unique_ptr<QWidget> window;
    platform::RasterVideoSurfaceView* view = nullptr;
    platform::QtInputCaptureWidget* capture = nullptr;
    std::shared_ptr<PointerRecorder> recorder;
    std::unique_ptr<RawPositions> raw;
    DevicePixelGrid grid;
    VideoViewportSnapshot viewport;
};

TEST_F(ScaledViewTest, OnePixelCheckerboardLandsOnTheDevicePixelsUnblurred) {
    const QPoint at = grid.origin + pictureOrigin(viewport);
    const auto shot = grabScreenRegion(at.x() - 2, at.y() - 2, peerWidth + 4, peerHeight + 4);
    ASSERT_TRUE(shot);
    saveArtifact(QImage(shot->rgb.data(), shot->width, shot->height, shot->width * 3, QImage::Format_RGB888),
                 "scaled-checkerboard-" + std::to_string(int(std::lround(scale * 100))));
    // Every device pixel of the picture is the peer's pixel, black or white: no edge is softened.
    int wrong = 0;
    for (int y = 0; y < peerHeight; ++y) {
        for (int x = 0; x < peerWidth; ++x) {
            const auto p = shot->pixel(x + 2, y + 2);
            const int expected = whiteAt(x, y) ? 255 : 0;
            if (std::abs(p[0] - expected) > 2 || std::abs(p[1] - expected) > 2 ||
                std::abs(p[2] - expected) > 2)
                ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0) << "at scale " << scale;
    // Around the picture the view is black: nothing of it spills.
    for (int x = 0; x < peerWidth + 4; ++x) {
        EXPECT_EQ(shot->pixel(x, 0), (std::array<int, 3>{0, 0, 0})) << x;
        EXPECT_EQ(shot->pixel(x, peerHeight + 3), (std::array<int, 3>{0, 0, 0})) << x;
    }
}

TEST_F(ScaledViewTest, ThePointerOnADevicePixelMapsToThePeersPixelShownThere) {
    VideoViewportMapping mapping;
    mapping.viewBounds = {0, 0, double(capture->width()), double(capture->height())};
    mapping.streamSize = {peerWidth, peerHeight};
    mapping.desktopSize = {peerWidth, peerHeight};
    mapping.viewport = viewport;
    const QPoint at = grid.origin + pictureOrigin(viewport);
    for (const auto& [column, row] : std::vector<std::pair<int, int>>{
             {0, 0}, {1, 0}, {0, 1}, {79, 49}, {80, 50}, {81, 51}, {158, 98}, {159, 99}, {120, 3}}) {
        recorder->last.reset();
        ASSERT_TRUE(movePointerTo(at.x() + column, at.y() + row));
        ASSERT_TRUE(processEventsUntil([&] { return recorder->last.has_value(); }, 10));
        // The last of the moves' events, once they have settled.
        processEventsUntil([] { return false; }, 0.1);
        EXPECT_EQ(mapping.remotePoint(*recorder->last), (Point{double(column), double(row)}))
            << "scale " << scale << " device pixel " << at.x() + column << "," << at.y() + row
            << " view point " << recorder->last->x << "," << recorder->last->y << " raw " << recorder->raw.x()
            << "," << recorder->raw.y();
    }
}

}  // namespace
}  // namespace kavro::test
