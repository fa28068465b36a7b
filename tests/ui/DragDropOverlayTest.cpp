// The drag-and-drop hint on a real window under Xvfb: where the label sits,
// that long texts wrap, and that clicks on it reach the view beneath.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include "QtTestSupport.h"
#include "runtime/RuntimeStore.h"
#include "transfer/dragdrop/DragDropSessionController.h"
#include "ui/DragDropOverlayView.h"
#include "ui/ScreenGrab.h"

namespace kavro::test {
namespace {

class ClickRecorder final : public QWidget {
  public:
    int presses = 0;

  protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

TEST(DragDropOverlayTest, LabelAtTheBottomCentreLetsClicksThrough) {
    KAVRO_REQUIRE_QT();
    auto store = std::make_shared<RuntimeStore>();
    auto controller = DragDropSessionController::create(store, nullptr);
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    window.setGeometry(100, 100, 800, 500);
    auto* beneath = new ClickRecorder();
    beneath->setParent(&window);
    beneath->setGeometry(0, 0, 800, 500);
    auto* overlay = new DragDropOverlayView(controller, &window);
    overlay->setGeometry(0, 0, 800, 500);
    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return window.isVisible(); }));
    EXPECT_TRUE(overlay->labelRect().isEmpty());

    controller->overlayText.set(std::string("释放以传输文件到远端"));
    ASSERT_TRUE(processEventsUntil([&] { return !overlay->labelRect().isEmpty(); }));
    ASSERT_TRUE(processEventsUntil([&] { return overlay->labelRect().height() > 0; }));
    const QRect label = overlay->labelRect();
    EXPECT_EQ(label.bottom() + 1, 500 - DragDropOverlayView::bottomPadding);
    EXPECT_NEAR(label.center().x(), 400, 1);
    // The box is dark on screen once faded in.
    processEventsUntil([] { return false; }, 0.4);
    QApplication::sync();
    const QPoint inside = window.mapToGlobal(QPoint(label.left() + 6, label.center().y()));
    const auto shot = grabScreenRegion(inside.x(), inside.y(), 1, 1);
    ASSERT_TRUE(shot);
    // Black at 0.78 over the window's light grey.
    EXPECT_LE(shot->pixel(0, 0)[0], 70);

    // A click on the label reaches the view beneath.
    const QPoint centre = window.mapToGlobal(label.center());
    ASSERT_TRUE(clickAt(centre.x(), centre.y()));
    EXPECT_TRUE(processEventsUntil([&] { return beneath->presses == 1; }, 5));

    // A long text wraps and the box grows; none removes the label.
    const int oneLine = label.height();
    std::string words;
    for (int i = 0; i < 60; ++i) words += "remote ";
    controller->overlayText.set(words);
    QApplication::processEvents();
    EXPECT_GT(overlay->labelRect().height(), oneLine);
    EXPECT_LE(overlay->labelRect().width(), 800);
    controller->overlayText.set(std::nullopt);
    EXPECT_TRUE(processEventsUntil([&] { return overlay->labelRect().isEmpty(); }, 5));
    EXPECT_EQ(overlay->shownText(), std::nullopt);
}

}  // namespace
}  // namespace kavro::test
