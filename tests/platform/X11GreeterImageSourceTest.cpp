// The login window's picture and window count under Xvfb: both while the
// console session is a greeter's, neither at a person's desktop; the count
// follows the windows that are mapped.
#include <gtest/gtest.h>

#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11GreeterImageSource.h"
#include "platform/linux/x11/XRandRDisplays.h"
#include "support/fakes/FakeConsoleSessionSource.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

TEST(X11GreeterImageSourceTest, ImageAndWindowsOnlyWhileTheGreeterHasTheConsole) {
    XvfbDisplay server(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(server);
    auto console = std::make_shared<FakeConsoleSessionSource>();
    platform::X11GreeterImageSource source(console, std::make_shared<platform::XRandRDisplayServices>());

    console->session = platform::ConsoleSession{1000, "user"};
    EXPECT_EQ(source.windowListImage(), nullptr);
    EXPECT_EQ(source.onScreenWindowCount(), std::nullopt);
    console.reset();

    auto greeter = std::make_shared<FakeConsoleSessionSource>();
    greeter->session = platform::ConsoleSession{0, "greeter"};
    platform::X11GreeterImageSource login(greeter, std::make_shared<platform::XRandRDisplayServices>());
    const auto image = login.windowListImage();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 320);
    EXPECT_EQ(image->height(), 240);
    EXPECT_EQ(login.onScreenWindowCount(), std::optional<size_t>(0));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    const Window shown = XCreateSimpleWindow(display, root, 10, 10, 100, 80, 0, 0, 0);
    XCreateSimpleWindow(display, root, 20, 20, 50, 40, 0, 0, 0);  // never mapped
    XMapWindow(display, shown);
    XSync(display, False);
    EXPECT_EQ(login.onScreenWindowCount(), std::optional<size_t>(1));
    XUnmapWindow(display, shown);
    XSync(display, False);
    EXPECT_EQ(login.onScreenWindowCount(), std::optional<size_t>(0));
    XCloseDisplay(display);
}

}  // namespace
}  // namespace kavro::test
