// A controlled peer whose stream begins with pictures larger than any
// controller asks for (H.264 parameter sets claiming 16000x16000, or a real
// four-tile picture of 6000x6000, sent while standard quality is asked for),
// then its real screen: the windowed kavro controller refuses the claims with
// a clear log line before it makes a buffer of their size, and shows the
// picture that follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "WindowedPeersTest.h"
#include "support/x11/XvfbDesk.h"

namespace kavro::test {
namespace {

const std::string claimingPeerPath = KAVRO_CLAIMING_PEER;

// The largest resident size the process has had, in bytes.
int64_t peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

class OversizedPictureTest : public WindowedPeersTest {
  protected:
    void TearDown() override {
        if (peer && HasFailure()) std::printf("--- peer:\n%s\n", peer->transcript().c_str());
        if (peer) peer->finish(20);  // its standard input closes: it ends
        std::unique_ptr<ChildProcess> none;
        endPeers(controller, none);
    }

    void expectRefusedThenShown(const std::string& claim, const std::string& refusal) {
        peer = links->spawn(links->peerName(), {"env", "DISPLAY=" + controlledScreen->display(),
                                                "KAVRO_DIAGNOSTIC_MODE=1", claimingPeerPath, claim});
        ASSERT_TRUE(peer->waitFor("E2E READY pid=", startSeconds)) << peer->transcript();
        // The address sanitizer keeps freed memory aside (256 MB by default) before reusing it:
        // what is measured here is what kavro holds, not that.
        controller = startKavro(links->localName(), *controllerScreen, {"ASAN_OPTIONS=quarantine_size_mb=1"});
        const pid_t pid = kavroPID(*controller);
        ASSERT_GT(pid, 0) << controller->transcript();
        std::optional<WindowGeometry> window;
        pressConnect(*controller, nullptr, window);
        if (HasFatalFailure()) return;
        const int64_t before = peakResidentBytes(pid);

        ASSERT_TRUE(peer->waitFor("E2E CLAIMED 3", stepSeconds)) << peer->transcript();
        EXPECT_TRUE(controller->waitFor(refusal, stepSeconds)) << controller->transcript();
        ASSERT_TRUE(controller->waitFor("-> CONNECTED_CONTROLLER/CONTROLLER", stepSeconds))
            << controller->transcript();
        std::vector<int> differences;
        waitFor(
            [&] {
                differences = quadrantDifferences(*window);
                return !differences.empty() &&
                       *std::max_element(differences.begin(), differences.end()) <= 16;
            },
            stepSeconds, 0.1);
        saveScreen(controllerScreen->display(), "e2e-oversized-then-shown");
        ASSERT_EQ(differences.size(), 4u);
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            EXPECT_LE(differences[quadrant], 16) << "quadrant " << quadrant;
        }
        // A picture of a claimed size is 144 MB and more, and is kept several times over.
        EXPECT_LT(peakResidentBytes(pid) - before, int64_t{400} << 20) << "peak before " << before;
    }

    std::unique_ptr<ChildProcess> peer;
    std::unique_ptr<ChildProcess> controller;
};

TEST_F(OversizedPictureTest, H264ParameterSetsClaimingAHugePictureAreRefused) {
    expectRefusedThenShown("--h264", "H.264 stream refused: picture 16000x16000 is larger than 3840x3840");
}

TEST_F(OversizedPictureTest, AHugeFourTilePictureIsRefused) {
    expectRefusedThenShown("--four-tile", "size=6000x6000 limit=3840");
}

}  // namespace
}  // namespace kavro::test
