// The virtual screen's geometry as tables: entry and return points, the
// motion factor, the return edge, the entry bands and the neighbour rule of
// multi-display arrangements (screen points run downwards).
#include <gtest/gtest.h>

#include "input/virtual_screen/VirtualScreenGeometry.h"

namespace kavro::test {
namespace {

using S = VirtualScreenState;

constexpr Rect laptop{0, 0, 1440, 900};
constexpr Size uhd{3840, 2160};

TEST(VirtualScreenGeometryTest, EntryPointIsOnePixelInsideTheFacingEdgeAtTheSameRelativePlace) {
    struct Case {
        S side;
        Rect frame;
        Point local;
        Size remote;
        std::optional<Point> expected;
    };
    const Case cases[] = {
        {S::left, laptop, {1, 450}, uhd, Point{3838, 1079.5}},
        {S::right, laptop, {1439, 0}, uhd, Point{1, 0}},
        {S::up, laptop, {720, 0}, uhd, Point{1919.5, 2158}},
        {S::down, laptop, {0, 899}, uhd, Point{0, 1}},
        // Outside the frame clamps to its edge.
        {S::left, laptop, {-20, 2000}, uhd, Point{3838, 2159}},
        // The smallest remote desktop.
        {S::left, laptop, {0, 0}, {2, 2}, Point{1, 0}},
        {S::up, {100, 50, 200, 100}, {200, 50}, {1001, 601}, Point{500, 599}},
        {S::disabled, laptop, {1, 450}, uhd, std::nullopt},
        {S::left, {0, 0, 0, 900}, {0, 450}, uhd, std::nullopt},
        {S::left, laptop, {1, 450}, {1, 1080}, std::nullopt},
        {S::up, laptop, {1, 450}, {1920, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.side) + " " + rectText(c.frame));
        EXPECT_EQ(remoteEntryPoint({c.side, c.frame, c.local, c.remote}), c.expected);
    }
}

TEST(VirtualScreenGeometryTest, ReturnPointLiesInsideTheEdgeThatFacesThePeer) {
    struct Case {
        S side;
        Rect frame;
        Point remote;
        double inset;
        Point expected;
    };
    const Case cases[] = {
        {S::left, laptop, {3839, 1079.5}, 32, {32, 450}},
        {S::right, laptop, {0, 2159}, 32, {1408, 900}},
        {S::up, laptop, {3839, 2159}, 32, {1440, 32}},
        {S::down, laptop, {0, 0}, 32, {0, 868}},
        // The inset is at least 8 and at most a quarter of the short side (but 8 at least).
        {S::left, laptop, {0, 0}, 2, {8, 0}},
        {S::right, {0, 0, 40, 20}, {0, 0}, 32, {32, 0}},
        {S::down, {0, 0, 1000, 100}, {0, 0}, 32, {0, 75}},
        {S::left, {500, 200, 800, 600}, {0, 2159}, 32, {532, 800}},
        // Beyond the remote desktop clamps.
        {S::left, laptop, {-50, 99999}, 32, {32, 900}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.side) + " " + rectText(c.frame));
        EXPECT_EQ(mapReturnPoint({c.side, c.frame, {1, 1}, uhd}, c.remote, c.inset), c.expected);
    }
    EXPECT_EQ(mapReturnPoint({S::disabled, laptop, {7, 9}, uhd}, {100, 100}, 32), (Point{7, 9}));
}

TEST(VirtualScreenGeometryTest, MotionFactorFollowsTheAreaRatioWithinItsBounds) {
    EXPECT_NEAR(motionScaleFactor(uhd, laptop), 2.5298, 1e-4);
    EXPECT_DOUBLE_EQ(motionScaleFactor({2880, 1800}, laptop), 2.0);
    EXPECT_DOUBLE_EQ(motionScaleFactor({1280, 720}, laptop), 1.75);
    EXPECT_DOUBLE_EQ(motionScaleFactor({20000, 20000}, {0, 0, 100, 100}), 6.0);
    EXPECT_DOUBLE_EQ(motionScaleFactor({0, 0}, {0, 0, 0, 0}), 1.75);
}

TEST(VirtualScreenGeometryTest, ReturnEdgeArmsAtItsDistanceAndOnlyPushesBeyondItCount) {
    const Size remote{1920, 1080};
    struct Arm {
        S side;
        Point point;
        double distance;
        bool armed;
    };
    const Arm arms[] = {
        {S::left, {1855, 0}, 64, true},   {S::left, {1856, 0}, 64, false},      {S::right, {64, 0}, 64, true},
        {S::right, {63.9, 0}, 64, false}, {S::up, {0, 1015}, 64, true},         {S::up, {0, 1016}, 64, false},
        {S::down, {0, 64}, 64, true},     {S::down, {0, 63}, 64, false},        {S::right, {1, 0}, 0, true},
        {S::right, {0.5, 0}, 0, false},   {S::disabled, {900, 500}, 64, false},
    };
    for (const auto& c : arms) {
        SCOPED_TRACE(rawString(c.side));
        EXPECT_EQ(isReturnArmed(c.side, c.point, remote, c.distance), c.armed);
    }
    struct Push {
        S side;
        Point point;
        Point delta;
        double increment;
    };
    const Push pushes[] = {
        {S::left, {1919, 5}, {20, 3}, 20}, {S::left, {1918, 5}, {20, 0}, 0},
        {S::left, {1925, 5}, {-4, 0}, 0},  {S::right, {-3, 5}, {-28, 0}, 28},
        {S::right, {1, 5}, {-28, 0}, 0},   {S::up, {5, 1079}, {0, 7}, 7},
        {S::up, {5, 1079}, {0, -7}, 0},    {S::down, {5, -1}, {9, -6}, 6},
        {S::down, {5, 2}, {0, -6}, 0},     {S::disabled, {0, 0}, {-5, -5}, 0},
    };
    for (const auto& c : pushes) {
        SCOPED_TRACE(rawString(c.side));
        EXPECT_EQ(returnEdgePressureIncrement(c.side, c.point, c.delta, remote), c.increment);
    }
}

TEST(VirtualScreenGeometryTest, EntryBandsOnEachSide) {
    struct Case {
        S side;
        Point point;
        double band;
        bool atEdge;
    };
    const Case cases[] = {
        {S::left, {3.0, 450}, 3, true},    {S::left, {3.5, 450}, 3, false}, {S::left, {32, 450}, 32, true},
        {S::left, {32.5, 450}, 32, false}, {S::right, {1437, 0}, 3, true},  {S::right, {1436.9, 0}, 3, false},
        {S::up, {0, 3}, 3, true},          {S::up, {0, 4}, 3, false},       {S::down, {0, 897}, 3, true},
        {S::down, {0, 896}, 3, false},     {S::down, {0, 868}, 32, true},   {S::disabled, {0, 0}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.side) + " " + std::to_string(c.point.x) + "," + std::to_string(c.point.y));
        EXPECT_EQ(isAtEntryEdge(c.side, laptop, c.point, c.band), c.atEdge);
    }
}

TEST(VirtualScreenGeometryTest, OnlyOuterEdgesOfTheArrangementLeadToThePeer) {
    const auto screens = [](std::vector<Rect> frames) {
        std::vector<VirtualScreenLocalScreen> list;
        for (const auto& f : frames) list.push_back({f, f, 1, ""});
        return list;
    };
    const auto sideBySide = screens({{0, 0, 1280, 1024}, {1280, 0, 1280, 1024}});
    const auto stacked = screens({{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}});
    // The right display sits lower and is shorter: beside its top the left display's edge is outer.
    const auto offset = screens({{0, 0, 1280, 1024}, {1282, 400, 800, 600}});
    struct Case {
        std::vector<VirtualScreenLocalScreen> screens;
        size_t screen;
        S side;
        Point point;
        bool neighbour;
    };
    const Case cases[] = {
        {sideBySide, 0, S::right, {1279, 500}, true}, {sideBySide, 1, S::right, {2559, 500}, false},
        {sideBySide, 1, S::left, {1280, 500}, true},  {sideBySide, 0, S::left, {0, 500}, false},
        {sideBySide, 0, S::up, {640, 0}, false},      {stacked, 0, S::down, {960, 1079}, true},
        {stacked, 1, S::down, {960, 2159}, false},    {stacked, 1, S::up, {960, 1080}, true},
        {stacked, 0, S::up, {960, 0}, false},         {stacked, 0, S::right, {1919, 500}, false},
        {offset, 0, S::right, {1279, 200}, false},    {offset, 0, S::right, {1279, 700}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.side) + " screen " + std::to_string(c.screen) + " at " +
                     std::to_string(c.point.x) + "," + std::to_string(c.point.y));
        EXPECT_EQ(hasNeighbourScreen(c.side, c.screens[c.screen].frame, c.screens, c.point), c.neighbour);
    }
    EXPECT_EQ(screenContaining(stacked, {5, 1080})->frame, stacked[1].frame);
    EXPECT_EQ(screenContaining(stacked, {5, 5000})->frame, stacked[0].frame);
    EXPECT_EQ(screenContaining({}, {5, 5}), nullptr);
}

}  // namespace
}  // namespace kavro::test
