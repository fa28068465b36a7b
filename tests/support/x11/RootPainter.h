// Draws known colours on the root window of the X display DISPLAY names (a
// private Xvfb of support/x11/XvfbDisplay.h), for the tests that capture it. Kept
// apart from the Xvfb fixture: Xlib's macros must not reach every test.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "support/VideoTestFrames.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {

class RootPainter {
  public:
    RootPainter() : display_(XOpenDisplay(nullptr)) {}
    ~RootPainter() {
        if (display_) XCloseDisplay(display_);
    }
    bool isOpen() const { return display_ != nullptr; }

    // BGRA bytes as the capture delivers them.
    void fill(int x, int y, int width, int height, std::array<uint8_t, 4> bgra) {
        const Window root = DefaultRootWindow(display_);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XSetForeground(display_, gc, (static_cast<unsigned long>(bgra[2]) << 16) | (bgra[1] << 8) | bgra[0]);
        XFillRectangle(display_, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFreeGC(display_, gc);
        XSync(display_, False);
    }
    // The four quadrant colours of VideoTestFrames over the whole screen.
    void paintQuadrants() {
        const int w = xvfbWidth / 2, h = xvfbHeight / 2;
        fill(0, 0, w, h, quadrantColour(0));
        fill(w, 0, w, h, quadrantColour(1));
        fill(0, h, w, h, quadrantColour(2));
        fill(w, h, w, h, quadrantColour(3));
    }

    // The quadrants as the root window's background: the server paints them
    // again wherever a window goes away.
    void paintQuadrantBackground() {
        const Window root = DefaultRootWindow(display_);
        const int screen = DefaultScreen(display_);
        const Pixmap pixmap = XCreatePixmap(display_, root, xvfbWidth, xvfbHeight,
                                            static_cast<unsigned>(DefaultDepth(display_, screen)));
        GC gc = XCreateGC(display_, pixmap, 0, nullptr);
        const int w = xvfbWidth / 2, h = xvfbHeight / 2;
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            const auto bgra = quadrantColour(quadrant);
            XSetForeground(display_, gc,
                           (static_cast<unsigned long>(bgra[2]) << 16) | (bgra[1] << 8) | bgra[0]);
            XFillRectangle(display_, pixmap, gc, (quadrant % 2) * w, (quadrant / 2) * h,
                           static_cast<unsigned>(w), static_cast<unsigned>(h));
        }
        XFreeGC(display_, gc);
        XSetWindowBackgroundPixmap(display_, root, pixmap);
        XFreePixmap(display_, pixmap);
        XClearWindow(display_, root);
        XSync(display_, False);
    }

    // The whole screen as it is now, BGRA with the server's fourth byte; null when unreadable.
    PixelBufferRef grab() {
        XImage* image =
            XGetImage(display_, DefaultRootWindow(display_), 0, 0, xvfbWidth, xvfbHeight, AllPlanes, ZPixmap);
        if (!image) return nullptr;
        PixelBufferRef buffer;
        if (image->bits_per_pixel == 32) {
            buffer = PixelBuffer::make(PixelFormat::bgra, xvfbWidth, xvfbHeight);
            for (int y = 0; y < xvfbHeight; ++y) {
                std::memcpy(buffer->data(0) + y * buffer->pitch(0), image->data + y * image->bytes_per_line,
                            static_cast<size_t>(xvfbWidth) * 4);
            }
        }
        XDestroyImage(image);
        return buffer;
    }

  private:
    Display* display_;
};

// The quadrant colour expected at (x, y) of a picture of the given size.
inline std::array<uint8_t, 4> expectedQuadrant(int x, int y, int width, int height) {
    return quadrantColour((y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0));
}

}  // namespace kavro::test
