#include "support/x11/XvfbDesk.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/ProcessRunner.h"

namespace kavro::test {

bool waitFor(const std::function<bool()>& done, double seconds, double everySeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(everySeconds));
    }
    return done();
}

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool defineDeskMonitor(const DeskMonitor& m, bool takesTheOutput, const std::string& display) {
    const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                                 std::to_string(m.height) + "/" + std::to_string(m.height / 4) + "+" +
                                 std::to_string(m.x) + "+" + std::to_string(m.y);
    std::vector<std::string> command = {"xrandr"};
    if (!display.empty()) command.insert(command.end(), {"--display", display});
    command.insert(command.end(), {"--setmonitor", m.name, geometry, takesTheOutput ? "screen" : "none"});
    return runProcess(command).succeeded();
}

void paintRootAndShowCursor(Display* display) {
    const Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, deskBackground);
    XClearWindow(display, root);
    XDefineCursor(display, root, XCreateFontCursor(display, XC_left_ptr));
    XSync(display, False);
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

DeskHands::DeskHands(const std::string& display)
    : display_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (display_ && !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
}

DeskHands::~DeskHands() {
    if (display_) XCloseDisplay(display_);
}

bool DeskHands::isOpen() const {
    return display_ != nullptr;
}

void DeskHands::paintRootAndShowCursor() {
    kavro::test::paintRootAndShowCursor(display_);
}

void DeskHands::moveTo(Point point) {
    XTestFakeMotionEvent(display_, 0, static_cast<int>(point.x), static_cast<int>(point.y), CurrentTime);
    XFlush(display_);
}

void DeskHands::moveBy(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    XFlush(display_);
}

void DeskHands::type(unsigned int x11KeyCode) {
    XTestFakeKeyEvent(display_, x11KeyCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, x11KeyCode, False, CurrentTime);
    XFlush(display_);
}

Point DeskHands::pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &windowX, &windowY, &mask);
    return {static_cast<double>(x), static_cast<double>(y)};
}

bool DeskHands::keyboardIsFree() {
    const int status = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return status == GrabSuccess;
}

bool DeskHands::openFocusedWindow(int x, int y, int width, int height) {
    const Window root = DefaultRootWindow(display_);
    const Window window = XCreateSimpleWindow(display_, root, x, y, static_cast<unsigned>(width),
                                              static_cast<unsigned>(height), 0, 0, 0xFFFFFF);
    window_ = window;
    XSelectInput(display_, window, KeyPressMask | KeyReleaseMask);
    XMapWindow(display_, window);
    XSync(display_, False);
    bool viewable = false;
    for (int i = 0; i < 200 && !viewable; ++i) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        viewable = attributes.map_state == IsViewable;
        if (!viewable) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!viewable) return false;
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    return true;
}

int DeskHands::localKeyPresses() {
    XSync(display_, False);
    int presses = 0;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress) ++presses;
    }
    return presses;
}

}  // namespace kavro::test
