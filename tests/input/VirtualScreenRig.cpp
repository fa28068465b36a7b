#include "input/VirtualScreenRig.h"

#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/ProcessRunner.h"
#include "base/SynchronousTask.h"
#include "input/InputFakes.h"
#include "platform/linux/X11PermissionProbes.h"
#include "platform/linux/XInput2GlobalPointer.h"
#include "platform/linux/XInput2VirtualScreenEventTap.h"
#include "platform/linux/XRandRDisplays.h"
#include "runtime/Logger.h"

namespace kavro::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

const SessionGeneration generation{9};

std::vector<std::string> setMonitor(const DeskMonitor& m, const char* output) {
    const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                                 std::to_string(m.height) + "/" + std::to_string(m.height / 4) + "+" +
                                 std::to_string(m.x) + "+" + std::to_string(m.y);
    return {"xrandr", "--setmonitor", m.name, geometry, output};
}

}  // namespace

bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int FrameBuffer::cursorPixelsNear(double pointX, double pointY) const {
    std::ifstream file(path_, std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    if (data.size() < 100) return -1;
    // The header's fields are big-endian 32-bit words.
    const auto field = [&](int index) {
        const unsigned char* p = data.data() + index * 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    const int width = static_cast<int>(field(4));
    const int height = static_cast<int>(field(5));
    const size_t bytesPerLine = field(12);
    const size_t pixels = field(0) + size_t(field(19)) * 12;  // header, then the colour map
    const int x = static_cast<int>(pointX);
    const int y = static_cast<int>(pointY);
    int count = 0;
    // The arrow's hot spot is its tip: it extends right and down.
    for (int py = std::max(0, y - 2); py < std::min(height, y + 24); ++py) {
        for (int px = std::max(0, x - 2); px < std::min(width, x + 20); ++px) {
            const size_t at = pixels + size_t(py) * bytesPerLine + size_t(px) * 4;
            if (at + 3 >= data.size()) return -1;
            const uint32_t rgb = (uint32_t(data[at + 2]) << 16) | (uint32_t(data[at + 1]) << 8) | data[at];
            if (rgb != deskBackground) ++count;
        }
    }
    return count;
}

void paintRootAndShowCursor(Display* display) {
    const Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, deskBackground);
    XClearWindow(display, root);
    XDefineCursor(display, root, XCreateFontCursor(display, XC_left_ptr));
    XSync(display, False);
}

std::unique_ptr<VirtualScreenRig> VirtualScreenRig::create(const Options& options, Outcome& outcome,
                                                           std::string& reason) {
    std::unique_ptr<VirtualScreenRig> rig(new VirtualScreenRig());
    if (!rig->setUp(options, outcome, reason)) return nullptr;
    outcome = Outcome::ready;
    return rig;
}

bool VirtualScreenRig::setUp(const Options& options, Outcome& outcome, std::string& reason) {
    const auto fail = [&](Outcome kind, std::string why) {
        outcome = kind;
        reason = std::move(why);
        return false;
    };
    if (options.quiet) logging::setStandardOutputEnabled(false);
    XvfbDisplay::Options display;
    display.width = options.width;
    display.height = options.height;
    display.frameBufferDirectory = folder_.path();
    xvfb_ = std::make_unique<XvfbDisplay>(display);
    if (!xvfb_->isRunning()) return fail(Outcome::unavailable, "no X server: " + xvfb_->failure());
    frameBuffer_ = std::make_unique<FrameBuffer>(folder_.file("Xvfb_screen0"));
    if (!runProcess(setMonitor(options.first, "screen")).succeeded() ||
        !runProcess(setMonitor(options.second, "none")).succeeded()) {
        return fail(Outcome::failed, "xrandr could not define the two monitors");
    }
    client_ = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!client_ || !XTestQueryExtension(client_, &event, &error, &major, &minor)) {
        return fail(Outcome::failed, "no XTest client connection");
    }
    paintRootAndShowCursor(client_);

    std::string namespaceReason;
    pair_ = NetworkNamespacePair::create(namespaceReason);
    if (!pair_) return fail(Outcome::unavailable, namespaceReason);
    if (!pair_->enterLocal()) return fail(Outcome::failed, "cannot enter the local namespace");
    server_ = std::make_unique<InputRecordServer>(*pair_, NetworkNamespacePair::peerAddress, 5000);
    if (!server_->waitListening()) return fail(Outcome::failed, "the record server does not listen");

    previousMain_ = mainExecutorPtr();
    mainQueue_ = std::make_shared<SerialQueue>("test.main");
    setMainExecutor(mainQueue_);
    onMain([&] {
        store_ = connectedControllerStore(generation);
        store_->mutate([](RuntimeSnapshot& s) {
            s.videoMetrics.desktopWidth = 1920;
            s.videoMetrics.desktopHeight = 1080;
        });
        input_ = InputSessionController::create(store_);
        input_->start(NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5000,
                      generation);
    });
    if (!waitFor([&] { return onMainValue([&] { return input_->isRemoteInputActive(); }); }) ||
        !server_->waitForRecords(1)) {
        return fail(Outcome::failed, "the input client did not connect");
    }

    platform::UserDefaults defaults(folder_.file("defaults.json"));
    defaults.setString(VirtualScreenController::directionDefaultsKey, rawString(options.side));
    VirtualScreenServices services{platform::XInput2VirtualScreenEventTap::factory(),
                                   platform::XInput2GlobalPointer::create(),
                                   std::make_shared<platform::XRandRDisplayServices>(),
                                   std::make_shared<platform::X11PermissionProbes>(),
                                   defaults,
                                   nullptr};
    onMain([&] {
        screen_ = VirtualScreenController::create(store_, input_, {}, {},
                                                  std::make_shared<VirtualScreenFileDragBridge>(), services);
        screen_->start();
    });
    if (!waitFor([&] { return onMainValue([&] { return screen_->isArmed(); }); })) {
        return fail(Outcome::failed, "the virtual screen did not arm");
    }
    return true;
}

VirtualScreenRig::~VirtualScreenRig() {
    if (mainQueue_) {
        onMain([&] {
            if (screen_) screen_->stop();
            if (input_) input_->stop("test end", true);
            screen_.reset();
            input_.reset();
            store_.reset();
        });
        setMainExecutor(previousMain_);
        mainQueue_->stop();
    }
    server_.reset();
    if (client_) XCloseDisplay(client_);
}

void VirtualScreenRig::onMain(const std::function<void()>& body) {
    runSynchronously(*mainQueue_, body);
}

void VirtualScreenRig::moveTo(Point point) {
    XTestFakeMotionEvent(client_, 0, static_cast<int>(point.x), static_cast<int>(point.y), CurrentTime);
    XFlush(client_);
}

void VirtualScreenRig::moveBy(int dx, int dy) {
    XTestFakeRelativeMotionEvent(client_, dx, dy, CurrentTime);
    XFlush(client_);
}

void VirtualScreenRig::type(unsigned int x11KeyCode) {
    XTestFakeKeyEvent(client_, x11KeyCode, True, CurrentTime);
    XTestFakeKeyEvent(client_, x11KeyCode, False, CurrentTime);
    XFlush(client_);
}

Point VirtualScreenRig::pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(client_, DefaultRootWindow(client_), &root, &child, &x, &y, &windowX, &windowY, &mask);
    return {static_cast<double>(x), static_cast<double>(y)};
}

bool VirtualScreenRig::keyboardIsFree() {
    const int status =
        XGrabKeyboard(client_, DefaultRootWindow(client_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(client_, CurrentTime);
    XSync(client_, False);
    return status == GrabSuccess;
}

std::vector<InputPacket> VirtualScreenRig::records() {
    auto all = server_->records();
    if (!all.empty()) all.erase(all.begin());
    return all;
}

bool VirtualScreenRig::recordArrives(const InputPacket& record, double seconds) {
    return waitFor(
        [&] {
            const auto all = records();
            return std::find(all.begin(), all.end(), record) != all.end();
        },
        seconds);
}

std::string VirtualScreenRig::message() {
    return onMainValue([&] { return store_->snapshot().message; });
}

}  // namespace kavro::test
