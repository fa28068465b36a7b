// The display HDR guard with a scripted system side: the SDR shortcut, the
// switch scripted off, a switch that stays on, a missing script host, and the
// script output reader.
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeCapturePlatform.h"
#include "video_send/DisplayHDRGuard.h"

namespace kavro::test {
namespace {

class DisplayHDRGuardTest : public ::testing::Test {
  protected:
    HDRGuardResult run() {
        std::optional<HDRGuardResult> result;
        ensureSDRDisplay(platform.hdr, 1, [&](HDRGuardResult r) { result = std::move(r); });
        main->advance(10);
        EXPECT_TRUE(result.has_value());
        return result.value_or(HDRGuardResult{});
    }

    ScopedManualMainExecutor main;
    FakeCapturePlatform platform;
    LogCapture log{true};
};

TEST_F(DisplayHDRGuardTest, Paths) {
    using P = FakeDisplayHDRServices;
    platform::DisplayHDRProbe edr102 = P::sdr();
    edr102.currentEDR = 1.02;
    platform::DisplayHDRProbe edr101 = P::sdr();
    edr101.currentEDR = 1.01;
    struct Case {
        const char* name;
        std::deque<platform::DisplayHDRProbe> probes;
        std::deque<std::string> outputs;
        bool ready;
        std::string messageStart;
        size_t scripts;
    };
    const std::vector<Case> cases = {
        {"sdr", {edr101}, {}, true, "SDR display; display=1 edr_active=0", 0},
        {"clicked off",
         {P::hdr(), P::sdr()},
         {"found=1;enabled=1;clicked=1", "found=1;enabled=0;clicked=0"},
         true,
         "HDR disabled automatically; ",
         2},
        {"already off",
         {P::hdr(), P::sdr()},
         {"found=1;enabled=0;clicked=0"},
         true,
         "HDR switch already off; ",
         1},
        // The switch reads off but the display still uses a BT.2100 transfer: not believed.
        {"already off but HDR", {P::hdr()}, {"found=1;enabled=0;clicked=0"}, false, hdrBlockedMessage, 1},
        {"stays on",
         {P::hdr()},
         {"found=1;enabled=1;clicked=1", "found=1;enabled=1;clicked=0", "found=1;enabled=1;clicked=0",
          "found=1;enabled=1;clicked=0", "found=1;enabled=1;clicked=0", "found=1;enabled=1;clicked=0",
          "found=1;enabled=1;clicked=0", "found=1;enabled=1;clicked=0", "found=1;enabled=1;clicked=0",
          "found=1;enabled=1;clicked=0", "found=1;enabled=1;clicked=0", "found=1;enabled=1;clicked=0",
          "found=1;enabled=1;clicked=0"},
         false,
         hdrBlockedMessage,
         13},
        {"no window",
         {P::hdr()},
         {"found=0;enabled=0;clicked=0;reason=no-window"},
         false,
         hdrBlockedMessage,
         1},
        {"no script host, HDR", {P::hdr()}, {}, false, hdrBlockedMessage, 1},
        {"only headroom", {edr102}, {}, true, "No enabled HDR switch detected; capture forced to SDR.", 1},
    };
    for (const auto& c : cases) {
        platform.hdr->probes = c.probes;
        platform.hdr->scriptOutputs = c.outputs;
        platform.hdr->scripts.clear();
        const auto result = run();
        EXPECT_EQ(result.ready, c.ready) << c.name;
        EXPECT_EQ(result.message.rfind(c.messageStart, 0), 0u) << c.name << ": " << result.message;
        EXPECT_EQ(platform.hdr->scripts.size(), c.scripts) << c.name;
    }
    EXPECT_EQ(platform.hdr->scripts.empty(), false);
    EXPECT_EQ(hdrSwitchScript(true).rfind("set shouldClick to true\n", 0), 0u);
}

TEST(DisplayHDRGuardText, ScriptValuesAndTransferFunctions) {
    EXPECT_EQ(scriptIntegerValue("clicked", "found=2;enabled=1;clicked=1"), 1);
    EXPECT_EQ(scriptIntegerValue("found", "found=2;enabled=1;clicked=1"), 2);
    EXPECT_EQ(scriptIntegerValue("clicked", "found=2;clicked="), 0);
    EXPECT_EQ(scriptIntegerValue("clicked", "found=2"), 0);
    EXPECT_EQ(scriptIntegerValue("found", ";;found=x;found=3"), 0);
    EXPECT_EQ(scriptIntegerValue("found", "found;found=4"), 4);

    EXPECT_FALSE(isHDRTransferFunction(std::nullopt));
    EXPECT_TRUE(isHDRTransferFunction(std::string("SMPTE_ST_2084_PQ")));
    EXPECT_TRUE(isHDRTransferFunction(std::string("ITU_R_2100_HLG")));
    EXPECT_FALSE(isHDRTransferFunction(std::string("ITU_R_709_2")));

    platform::DisplayHDRProbe probe{5, 1.0, 2.5, false, "Color_LCD"};
    EXPECT_EQ(probe.description(),
              "display=5 edr_active=0 current_edr=1.000 potential_edr=2.500 itur2100=0 colorspace=Color_LCD");
}

}  // namespace
}  // namespace kavro::test
