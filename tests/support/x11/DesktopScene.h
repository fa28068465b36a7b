// A desktop-like screen on the X display DISPLAY names (a private Xvfb), for
// the benchmarks that capture it: the desktop picture of VideoTestFrames as
// the root window's background, and optionally a small window with content of
// its own that moveWindow() slides along a loop, as a person dragging a
// window would. The server repaints both itself, so nothing has to draw.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>

#include "support/VideoTestFrames.h"

namespace kavro::test {

class DesktopScene {
  public:
    DesktopScene() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        width_ = DisplayWidth(display_, screen);
        height_ = DisplayHeight(display_, screen);
        const Window root = DefaultRootWindow(display_);
        const Pixmap background = pixmapOf(makeDesktopFrame(width_, height_));
        XSetWindowBackgroundPixmap(display_, root, background);
        XFreePixmap(display_, background);
        XClearWindow(display_, root);
        XSync(display_, False);
    }
    ~DesktopScene() {
        if (display_) XCloseDisplay(display_);
    }
    DesktopScene(const DesktopScene&) = delete;
    DesktopScene& operator=(const DesktopScene&) = delete;

    bool isOpen() const { return display_ != nullptr; }

    // A window of its own picture, mapped at the loop's start.
    void addWindow(int width, int height) {
        const Window root = DefaultRootWindow(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ =
            XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                          0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        const Pixmap picture = pixmapOf(makeDesktopFrame(width, height, 3));
        XSetWindowBackgroundPixmap(display_, window_, picture);
        XFreePixmap(display_, picture);
        XMapRaised(display_, window_);
        windowWidth_ = width;
        windowHeight_ = height;
        moveWindow(0);
    }

    // Step `step` of a slow loop around the screen's centre (a few pixels a step).
    void moveWindow(int step) {
        if (!window_) return;
        const double angle = step * 0.02;
        const int x = static_cast<int>((width_ - windowWidth_) / 2 + std::cos(angle) * width_ / 4);
        const int y = static_cast<int>((height_ - windowHeight_) / 2 + std::sin(angle) * height_ / 4);
        XMoveWindow(display_, window_, x, y);
        XSync(display_, False);
    }

  private:
    Pixmap pixmapOf(const PixelBufferRef& picture) {
        const Window root = DefaultRootWindow(display_);
        const int screen = DefaultScreen(display_);
        const Pixmap pixmap = XCreatePixmap(display_, root, static_cast<unsigned>(picture->width()),
                                            static_cast<unsigned>(picture->height()),
                                            static_cast<unsigned>(DefaultDepth(display_, screen)));
        XImage* image = XCreateImage(
            display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap, 0,
            reinterpret_cast<char*>(picture->data(0)), static_cast<unsigned>(picture->width()),
            static_cast<unsigned>(picture->height()), 32, static_cast<int>(picture->pitch(0)));
        GC gc = XCreateGC(display_, pixmap, 0, nullptr);
        XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(picture->width()),
                  static_cast<unsigned>(picture->height()));
        XFreeGC(display_, gc);
        image->data = nullptr;  // the picture's own memory
        XDestroyImage(image);
        return pixmap;
    }

    Display* display_;
    int width_ = 0, height_ = 0;
    Window window_ = 0;
    int windowWidth_ = 0, windowHeight_ = 0;
};

}  // namespace kavro::test
