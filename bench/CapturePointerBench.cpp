// The capture view's cost per mouse event on X11 at the scale of
// QT_SCALE_FACTOR (1.5 when unset), on a private Xvfb: mouse moves sent to the
// capture widget as Qt on X delivers them (the widget's position rounded to
// whole points, the window's unrounded), each turned into the view point of
// its device pixel for a handler that only keeps it. Reports events per
// second; at scale 1 the widget's position is exact and nothing is asked of
// the server.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/linux/qt/QtInputCaptureWidget.h"
#include "support/x11/XvfbDisplay.h"

namespace {

using namespace kavro;
using namespace kavro::platform;

class LastPointHandler final : public InputCaptureEventHandler {
  public:
    Point last;
    void mouseEntered(const InputCapturePointerEvent&) override {}
    void mouseMoved(const InputCapturePointerEvent& e) override { last = e.viewPoint; }
    void mouseExited(const InputCapturePointerEvent&) override {}
    void mouseDragged(const InputCapturePointerEvent& e) override { last = e.viewPoint; }
    void otherMouseDragged(const InputCapturePointerEvent&) override {}
    bool mouseDown(const InputCapturePointerEvent&) override { return false; }
    bool mouseUp(const InputCapturePointerEvent&) override { return false; }
    bool rightMouseDown(const InputCapturePointerEvent&) override { return false; }
    bool rightMouseUp(const InputCapturePointerEvent&) override { return false; }
    bool otherMouseDown(const InputCapturePointerEvent&) override { return false; }
    bool otherMouseUp(const InputCapturePointerEvent&) override { return false; }
    bool scrollWheel(const InputCaptureWheelEvent&) override { return false; }
    bool keyDown(const InputCaptureKeyEvent&) override { return false; }
    bool keyUp(const InputCaptureKeyEvent&) override { return false; }
    bool claimsKeyEquivalent(const InputCaptureKeyEvent&) override { return false; }
    void windowDidResignKey() override {}
    void windowWillClose() override {}
    void movedToWindow(bool) override {}
    InputCaptureDragOperation draggingEntered(const InputCaptureFileDrag&) override {
        return InputCaptureDragOperation::none;
    }
    InputCaptureDragOperation draggingUpdated(const InputCaptureFileDrag&) override {
        return InputCaptureDragOperation::none;
    }
    void draggingExited() override {}
    bool prepareForDragOperation(const InputCaptureFileDrag&) override { return false; }
    bool performDragOperation(const InputCaptureFileDrag&) override { return false; }
    void concludeDragOperation() override {}
    void surfaceWillBeDestroyed() override {}
};

void BM_CaptureMouseMoves(benchmark::State& state) {
    QWidget window(nullptr, Qt::FramelessWindowHint);
    window.setGeometry(0, 0, 400, 300);
    auto* capture = new QtInputCaptureWidget(nullptr, &window);
    capture->setGeometry(0, 25, 400, 275);
    auto handler = std::make_shared<LastPointHandler>();
    capture->setEventHandler(handler);
    window.show();
    QCoreApplication::processEvents();
    const double scale = window.devicePixelRatioF();
    const QPointF offset(0, 25);
    int pixel = 0;
    for (auto _ : state) {
        // Device pixels along a diagonal of the widget, one per event.
        const QPointF scene = QPointF(60 + pixel % 300, 60 + pixel % 300) / scale;
        const QPointF position = QPointF(scene.toPoint()) - offset;
        QMouseEvent event(QEvent::MouseMove, position, scene, scene, Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(capture, &event);
        benchmark::DoNotOptimize(handler->last);
        ++pixel;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("scale " + std::to_string(scale));
}
BENCHMARK(BM_CaptureMouseMoves)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    kavro::test::XvfbDisplay display;
    if (!display.isRunning()) {
        std::fprintf(stderr, "no Xvfb: %s\n", display.failure().c_str());
        return 1;
    }
    if (!std::getenv("QT_SCALE_FACTOR")) setenv("QT_SCALE_FACTOR", "1.5", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
