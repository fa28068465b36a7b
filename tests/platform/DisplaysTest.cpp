// The display fingerprint and geometry rules over scripted display queries,
// and the runtime display library when none is configured.
#include <gtest/gtest.h>

#include "platform/DisplayRuntimeLibrary.h"
#include "platform/Displays.h"
#include "support/fakes/FakeCapturePlatform.h"

namespace kavro::test {
namespace {

using D = FakeDisplayServices::Display;

D display(uint32_t id, double x, double y, int64_t w, int64_t h) {
    return {
        id, {x, y, static_cast<double>(w), static_cast<double>(h)}, platform::DisplayMode{w, h, w, h}, w, h};
}

TEST(DisplayFingerprint, TextsOrderAndEquality) {
    FakeCapturePlatform fakes;
    struct Case {
        std::vector<D> displays;
        std::optional<uint32_t> main;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, ""},
        {{display(2, 640, 0, 640, 480), display(1, 0, 0, 640, 480)}, 1, "1:0,0:640x480:1,2:640,0:640x480:0"},
        {{display(2, -640, 0, 640, 480), display(1, 0, 0, 640, 480)},
         1,
         "1:0,0:640x480:1,2:-640,0:640x480:0"},
        {{display(0x80000000u, 0, 0, 800, 600), display(7, 800, 0, 800, 600)},
         7,
         "7:800,0:800x600:1,2147483648:0,0:800x600:0"},
        {{display(3, 10.5, -10.5, 800, 600)}, 3, "3:11,-11:800x600:1"},
    };
    for (const auto& c : cases) {
        fakes.displays->setDisplays(c.displays, c.main);
        EXPECT_EQ(platform::currentDisplayFingerprint(*fakes.displays).description(), c.text);
    }
    fakes.displays->setDisplays({display(1, 0, 0, 640, 480), display(2, 640, 0, 640, 480)}, 1);
    const auto a = platform::currentDisplayFingerprint(*fakes.displays);
    fakes.displays->setDisplays({display(2, 640, 0, 640, 480), display(1, 0, 0, 640, 480)}, 1);
    EXPECT_EQ(platform::currentDisplayFingerprint(*fakes.displays), a) << "order of the list does not matter";
    fakes.displays->setDisplays({display(1, 0, 0, 640, 480), display(2, 640, 0, 640, 480)}, 2);
    EXPECT_NE(platform::currentDisplayFingerprint(*fakes.displays), a) << "another main display";
    fakes.displays->setDisplays({display(1, 0, 0, 640, 480), display(2, 640, 100, 640, 480)}, 1);
    EXPECT_NE(platform::currentDisplayFingerprint(*fakes.displays), a) << "a moved display";
    fakes.displays->setQueryFails(true);
    EXPECT_TRUE(platform::currentDisplayFingerprint(*fakes.displays).isEmpty());
    EXPECT_EQ(platform::currentDisplayFingerprint(*fakes.displays), MacDisplayFingerprint{});
}

TEST(DisplayFingerprint, GeometryFallbacksAndClamps) {
    FakeCapturePlatform fakes;
    D noMode{4, {0, 0, 1279.5, 720.4}, std::nullopt, 2560, 1440};
    D smallMode{5, {0, 0, 10, 10}, platform::DisplayMode{0, 0, 0, 0}, 0, 0};
    D hidpi{6, {0, 0, 320, 240}, platform::DisplayMode{320, 240, 640, 480}, 640, 480};
    fakes.displays->setDisplays({noMode, smallMode, hidpi});
    EXPECT_EQ(platform::displayGeometry(*fakes.displays, 4), (DisplayGeometry{4, 1280, 720, 2560, 1440}));
    EXPECT_EQ(platform::displayGeometry(*fakes.displays, 4, 1600, 900),
              (DisplayGeometry{4, 1600, 900, 2560, 1440}));
    EXPECT_EQ(platform::displayGeometry(*fakes.displays, 5, 1600, 900), (DisplayGeometry{5, 1, 1, 1, 1}));
    EXPECT_EQ(displayGeometryDescription(platform::displayGeometry(*fakes.displays, 6)),
              "id=6 logical=320x240 backing=640x480 scale=2.00x2.00 hidpi=1");
    EXPECT_EQ(displayGeometryDescription({7, 100, 100, 101, 101}),
              "id=7 logical=100x100 backing=101x101 scale=1.01x1.01 hidpi=0");
}

TEST(DisplayRuntimeLibrary, AbsentLibraryReportsEveryEntryPointUnavailable) {
    platform::DisplayRuntimeLibrary library("");
    EXPECT_FALSE(library.isLoaded());
    EXPECT_FALSE(library.displayStreamAvailable());
    EXPECT_FALSE(library.displayCreateImageAvailable());
    EXPECT_EQ(library.displayCreateImage(1), nullptr);
    EXPECT_EQ(library.displayStreamStart(nullptr), -1);
    EXPECT_EQ(library.displayStreamStop(nullptr), -1);
    EXPECT_EQ(library.displayStreamCreate(1, 0, 480, 0, nullptr, nullptr), nullptr);
    platform::DisplayRuntimeLibrary missing("/nonexistent/libdisplay.so");
    EXPECT_FALSE(missing.isLoaded());
}

}  // namespace
}  // namespace kavro::test
