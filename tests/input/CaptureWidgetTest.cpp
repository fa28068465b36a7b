// The capture layer as a person drives it: a real window on Xvfb holding the
// Qt capture widget, the capture view, the controller input session and its
// TCP client, while XTest presses keys, moves the pointer, turns the wheel and
// drags; a record server in the peer namespace checks the exact bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "input/InputFakes.h"
#include "input/RemoteInputCaptureView.h"
#include "platform/linux/qt/QtInputCaptureWidget.h"
#include "platform/linux/x11/XInput2GlobalPointer.h"
#include "platform/qt/QtTestSupport.h"
#include "support/net/InputRecordServer.h"
#include "support/net/NetworkNamespace.h"
#include "wire/InputPacketStreamFramer.h"

// Xlib's macros (Bool, Status, None...) break Qt's and GoogleTest's headers: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kavro::test {
namespace {

using testing::ElementsAreArray;

// Tasks for "the main thread" run on the Qt event loop.
class QtMainExecutor final : public Executor {
  public:
    void post(Task task) override { QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection); }
    TimerHandle postAfter(double seconds, Task task) override {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::invokeMethod(
            qApp,
            [cancelled, seconds, task = std::move(task)] {
                QTimer::singleShot(static_cast<int>(seconds * 1000), qApp, [cancelled, task] {
                    if (!cancelled->load()) task();
                });
            },
            Qt::QueuedConnection);
        return TimerHandle(cancelled);
    }
    bool isCurrent() const override { return QThread::currentThread() == qApp->thread(); }
};

InputPacket P(uint32_t type, int32_t x, int32_t y, int32_t data1, int32_t data2) {
    return {type, x, y, data1, data2};
}

// Runs of the same move are one move: coalescing may or may not merge them.
std::vector<InputPacket> collapsed(const std::vector<InputPacket>& records) {
    std::vector<InputPacket> out;
    for (const auto& r : records) {
        if (!out.empty() && r.rawType == 1 && out.back() == r) continue;
        out.push_back(r);
    }
    return out;
}

constexpr int windowX = 100;
constexpr int windowY = 80;
constexpr int windowWidth = 640;
constexpr int windowHeight = 360;

class CaptureWidgetTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_QT();
        KAVRO_ENTER_LOCAL_NAMESPACE(pair);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        ASSERT_TRUE(XTestQueryExtension(display, &event, &error, &major, &minor));

        server = std::make_unique<InputRecordServer>(*pair, NetworkNamespacePair::peerAddress, 5000);
        ASSERT_TRUE(server->waitListening());
        previousMain = mainExecutorPtr();
        setMainExecutor(std::make_shared<QtMainExecutor>());

        store = connectedControllerStore(SessionGeneration(5));
        controller = InputSessionController::create(store);
        controller->start(NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5000,
                          SessionGeneration(5));
        ASSERT_TRUE(processEventsUntil([this] { return controller->isRemoteInputActive(); }));
        ASSERT_TRUE(server->waitForRecords(1));  // the hello

        pointer = platform::XInput2GlobalPointer::create();
        window = std::make_unique<QWidget>();
        window->setGeometry(windowX, windowY, windowWidth, windowHeight);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        widget = new platform::QtInputCaptureWidget(pointer);
        layout->addWidget(widget);
        view = RemoteInputCaptureView::create(controller, nullptr, VideoFramePresenter::create(), pointer);
        view->attach(widget);
        widget->setEventHandler(view);
        // The remote desktop is twice the window: 1280 × 720.
        view->configure(true, {1280, 720}, {1280, 720});
        window->show();
        window->activateWindow();
        ASSERT_TRUE(processEventsUntil([this] {
            return widget->isKeyWindow() && widget->mapToGlobal(QPoint(0, 0)) == QPoint(windowX, windowY);
        }));
    }
    void TearDown() override {
        if (controller) controller->stop("test end", true);
        window.reset();
        view.reset();
        // The client's queue reports its end to the main executor: gone before the executor is.
        controller.reset();
        pointer.reset();
        if (store) setMainExecutor(previousMain);
        if (display) {
            XCloseDisplay(display);
        }
    }

    void moveTo(int x, int y) {
        XTestFakeMotionEvent(display, 0, windowX + x, windowY + y, CurrentTime);
        XFlush(display);
    }
    void key(unsigned int x11KeyCode, bool down) {
        XTestFakeKeyEvent(display, x11KeyCode, down, CurrentTime);
        XFlush(display);
    }
    void button(unsigned int number, bool down) {
        XTestFakeButtonEvent(display, number, down, CurrentTime);
        XFlush(display);
    }
    // Everything received after the hello, runs of one move collapsed, once `count` such records are there.
    std::vector<InputPacket> waitRecords(size_t count) {
        std::vector<InputPacket> records;
        processEventsUntil(
            [&] {
                auto all = server->records();
                all.erase(all.begin());
                records = collapsed(all);
                return records.size() >= count;
            },
            15);
        // A little longer: nothing more may follow.
        processEventsUntil([] { return false; }, 0.3);
        auto all = server->records();
        all.erase(all.begin());
        return collapsed(all);
    }

    std::unique_ptr<NetworkNamespacePair> pair;
    Display* display = nullptr;
    std::unique_ptr<InputRecordServer> server;
    std::shared_ptr<Executor> previousMain;
    std::shared_ptr<RuntimeStore> store;
    std::shared_ptr<InputSessionController> controller;
    std::shared_ptr<platform::XInput2GlobalPointer> pointer;
    std::unique_ptr<QWidget> window;
    platform::QtInputCaptureWidget* widget = nullptr;
    std::shared_ptr<RemoteInputCaptureView> view;
};

TEST_F(CaptureWidgetTest, KeysAndPointerFromXTestArriveAsExactRecords) {
    // Into the picture: the modifier state (NumLock on), then the position, twice the window's.
    moveTo(100, 50);
    const std::vector<InputPacket> entered = {P(5, 0, 0, 3, 8), P(1, 200, 100, 0, 0)};
    ASSERT_THAT(waitRecords(2), ElementsAreArray(entered));

    // Shift+A, Left and Right Control, and Control+Alt+0, which stays with this machine.
    const std::vector<std::pair<unsigned, bool>> keys = {
        {50, true}, {38, true},  {38, false},  {50, false},  // Shift+A
        {37, true}, {105, true}, {105, false}, {37, false},  // Control, Right Control
        {37, true}, {64, true},  {19, true},   {19, false}, {64, false}, {37, false},  // Control+Alt+0
    };
    for (const auto& [code, down] : keys) {
        key(code, down);
        processEventsUntil([] { return false; }, 0.02);
    }
    std::vector<InputPacket> expected = entered;
    const std::vector<InputPacket> typed = {
        P(4, 0x2A, 0, 0xA0, 1), P(4, 0x1E, 0, 0x41, 1), P(4, 0x1E, 0, 0x41, 0), P(4, 0x2A, 0, 0xA0, 0),
        P(4, 0x1D, 0, 0xA2, 1), P(4, 0x1D, 0, 0xA3, 3), P(4, 0x1D, 0, 0xA3, 2), P(4, 0x1D, 0, 0xA2, 0),
        P(4, 0x1D, 0, 0xA2, 1), P(4, 0x38, 0, 0xA4, 1), P(4, 0x38, 0, 0xA4, 0), P(4, 0x1D, 0, 0xA2, 0),
    };
    expected.insert(expected.end(), typed.begin(), typed.end());
    ASSERT_THAT(waitRecords(expected.size()), ElementsAreArray(expected));

    // The exact bytes of Shift down and of Right Control up on the wire.
    const Bytes bytes = server->connectionBytes().at(0);
    const Bytes shiftDown = {0x52, 0x4B, 0x56, 0x4D, 0x04, 0, 0, 0, 0x2A, 0, 0, 0,
                             0x00, 0x00, 0,    0,    0xA0, 0, 0, 0, 0x01, 0, 0, 0};
    const Bytes rightControlUp = {0x52, 0x4B, 0x56, 0x4D, 0x04, 0, 0, 0, 0x1D, 0, 0, 0,
                                  0x00, 0x00, 0,    0,    0xA3, 0, 0, 0, 0x02, 0, 0, 0};
    auto at = [&](const Bytes& record) {
        return std::search(bytes.begin(), bytes.end(), record.begin(), record.end()) != bytes.end();
    };
    EXPECT_TRUE(at(shiftDown));
    EXPECT_TRUE(at(rightControlUp));

    // A wheel notch away from the user and one towards.
    button(4, true);
    button(4, false);
    button(5, true);
    button(5, false);
    expected.push_back(P(3, 200, 100, 120, 0));
    expected.push_back(P(3, 200, 100, -120, 0));
    ASSERT_THAT(waitRecords(expected.size()), ElementsAreArray(expected));

    // A left drag across the picture.
    button(1, true);
    processEventsUntil([] { return false; }, 0.05);
    moveTo(300, 200);
    processEventsUntil([] { return false; }, 0.1);
    button(1, false);
    const std::vector<InputPacket> drag = {P(1, 200, 100, 0, 0), P(2, 0, 0, 0, 1), P(1, 600, 400, 0, 0),
                                           P(2, 0, 0, 0, 0)};
    auto withDrag = expected;
    withDrag.insert(withDrag.end(), drag.begin(), drag.end());
    // The press repeats the current position; collapsed with the wheel's it may show once more.
    auto received = waitRecords(withDrag.size());
    EXPECT_THAT(collapsed(received), ElementsAreArray(collapsed(withDrag)));
}

TEST_F(CaptureWidgetTest, ALeftDragReleasedOutsideTheWindowEndsWithTheTerminalRelease) {
    moveTo(100, 50);
    ASSERT_EQ(waitRecords(2).size(), 2u);
    button(1, true);
    processEventsUntil([] { return false; }, 0.05);
    // Out of the window to the left, and let go there.
    moveTo(-60, 100);
    processEventsUntil([this] { return view->isRemoteDragTakeoverActive(); }, 5);
    EXPECT_TRUE(view->isRemoteDragTakeoverActive());
    button(1, false);
    // Escape down and up, back to where the drag began, left up: 500 ms after the release.
    const std::vector<InputPacket> expected = {
        P(5, 0, 0, 3, 8),  P(1, 200, 100, 0, 0), P(2, 0, 0, 0, 1), P(4, 1, 0, 27, 1),
        P(4, 1, 0, 27, 0), P(1, 200, 100, 0, 0), P(2, 0, 0, 0, 0),
    };
    auto received = waitRecords(expected.size());
    ASSERT_GE(received.size(), expected.size());
    // Moves while the pointer crossed the picture's edge may come between the press and the release.
    received.erase(std::remove_if(received.begin() + 3, received.end() - 4,
                                  [](const InputPacket& p) { return p.rawType == 1; }),
                   received.end() - 4);
    EXPECT_THAT(received, ElementsAreArray(expected));
    EXPECT_FALSE(view->isLeftButtonGestureActive());
}

TEST_F(CaptureWidgetTest, AClickIntoTheInactiveWindowReachesThePeer) {
    moveTo(100, 50);
    ASSERT_EQ(waitRecords(2).size(), 2u);
    // Another window takes the focus: everything held is released, nothing is captured.
    QWidget other;
    other.setGeometry(800, 600, 200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(processEventsUntil([&other] { return other.isActiveWindow(); }));
    EXPECT_FALSE(view->isRemoteContentActive());
    // The click that brings this window back is the peer's too.
    moveTo(300, 200);
    button(1, true);
    button(1, false);
    const std::vector<InputPacket> expected = {P(5, 0, 0, 3, 8),     P(1, 200, 100, 0, 0), P(5, 0, 0, 3, 8),
                                               P(5, 0, 0, 3, 8),     P(1, 600, 400, 0, 0), P(2, 0, 0, 0, 1),
                                               P(1, 600, 400, 0, 0), P(2, 0, 0, 0, 0)};
    auto received = waitRecords(expected.size());
    EXPECT_THAT(received, ElementsAreArray(expected));
    EXPECT_TRUE(processEventsUntil([this] { return widget->isActiveWindow(); }));
}

TEST_F(CaptureWidgetTest, TheDesktopWidePointerSeesButtonsModifiersAndReleasesAnywhere) {
    std::atomic<int> releases{0};
    auto token = pointer->addLeftMouseUpMonitor([&releases] { releases += 1; });
    ASSERT_TRUE(processEventsUntil([this] { return pointer->isListening(); }, 10));
    XTestFakeMotionEvent(display, 0, 17, 23, CurrentTime);
    key(50, true);
    button(1, true);
    XSync(display, False);
    EXPECT_EQ(pointer->location(), (Point{17, 23}));
    EXPECT_EQ(pointer->pressedMouseButtons(), platform::GlobalPointer::leftButton);
    EXPECT_EQ(pointer->modifierFlags(), 0x20000u);
    button(1, false);
    key(50, false);
    XSync(display, False);
    EXPECT_TRUE(processEventsUntil([&releases] { return releases.load() == 1; }, 5));
    EXPECT_EQ(pointer->pressedMouseButtons(), 0u);
    // The right button is no left release; after the token, nothing more.
    button(3, true);
    button(3, false);
    token.reset();
    button(1, true);
    button(1, false);
    processEventsUntil([] { return false; }, 0.3);
    EXPECT_EQ(releases.load(), 1);
}

}  // namespace
}  // namespace kavro::test
