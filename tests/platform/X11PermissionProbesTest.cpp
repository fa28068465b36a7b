#include <gtest/gtest.h>

#include "platform/linux/x11/X11PermissionProbes.h"
#include "session/PermissionReport.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeServiceManager.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

TEST(X11PermissionProbesTest, AReachableServerWithTheInputExtensionsGrantsBoth) {
    XvfbDisplay xvfb(XvfbDisplay::Options{640, 480});
    KAVRO_REQUIRE_XVFB(xvfb);
    platform::X11PermissionProbes probes;
    FakeServiceManager services;
    EXPECT_TRUE(probes.canCaptureScreen());
    EXPECT_TRUE(probes.canControlInput());
    const PermissionReport report = PermissionReport::current(probes, services);
    EXPECT_EQ(report.permissionState(), PermissionState::granted);
    EXPECT_EQ(report.systemAudio, PermissionReport::Status::granted);
}

TEST(X11PermissionProbesTest, NoServerGrantsNothing) {
    ScopedEnvironment display("DISPLAY", ":987");
    platform::X11PermissionProbes probes;
    FakeServiceManager services;
    EXPECT_FALSE(probes.canCaptureScreen());
    EXPECT_FALSE(probes.canControlInput());
    EXPECT_EQ(PermissionReport::current(probes, services).permissionState(), PermissionState::required);
}

}  // namespace
}  // namespace kavro::test
