#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/SessionFakes.h"
#include "session/SessionPipelineCoordinator.h"
#include "support/LogCapture.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;

TEST(SessionPipelineCoordinatorTest, ProfilesOrderAndPorts) {
    struct Case {
        ControlledPipelineProfile profile;
        std::string startedLine;
        std::string controlledAudioCall;
        bool audioRestart;
    };
    const std::vector<Case> cases = {
        {ControlledPipelineProfile::full, "controlled channels started generation=4 profile=full",
         "audio.startControlled peer=10.77.0.2 local=10.77.0.1 port=7001 generation=4", true},
        // The login-window helper offers no audio: whatever ran is stopped, and it never needs a restart.
        {ControlledPipelineProfile::loginWindowMinimal,
         "controlled channels started generation=4 profile=loginwindow-minimal channels=video,input",
         "audio.stop reset=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startedLine);
        LogCapture log(true);
        auto video = std::make_shared<FakeControllerVideo>();
        auto controlled = std::make_shared<FakeControlledVideo>();
        auto input = std::make_shared<FakeControllerInput>();
        auto audio = std::make_shared<FakeAudioChannel>();
        audio->journal = &video->calls;
        auto clipboard = std::make_shared<FakeClipboardChannel>();
        SessionPipelineCoordinator coordinator(video, controlled, input, audio, clipboard, c.profile);

        coordinator.stopAll("session disconnect");
        EXPECT_THAT(input->calls, ElementsAre("input.stop reason=session disconnect reset=1"));
        EXPECT_THAT(video->calls, ElementsAre("audio.stop reset=1", "video.stop clear=1 reset=1"));
        EXPECT_THAT(controlled->calls, ElementsAre("controlledVideo.stop reset=1"));
        EXPECT_THAT(clipboard->calls, ElementsAre("clipboard.stop publish=1"));

        coordinator.startControllerChannels("10.77.0.2", "10.77.0.1", 6000, 5000, 7101, 5002,
                                            SessionGeneration(3));
        EXPECT_THAT(
            std::vector<std::string>(video->calls.end() - 2, video->calls.end()),
            ElementsAre("video.start peer=10.77.0.2 local=10.77.0.1 port=6000 generation=3",
                        "audio.startController peer=10.77.0.2 local=10.77.0.1 port=7101 generation=3"));
        // The input client connects to the peer's input port.
        EXPECT_EQ(input->calls.back(), "input.start peer=10.77.0.2 local=10.77.0.1 port=5000 generation=3");
        // The controller side is the same in both profiles.
        EXPECT_EQ(
            clipboard->calls.back(),
            "clipboard.start role=CONTROLLER server=0 peer=10.77.0.2 local=10.77.0.1 port=5002 generation=3");

        ControllerVideoRequest request{0, 0, 30, 80000000, VideoQualityMode::ultra, 2, true};
        coordinator.startControlledChannels("10.77.0.2", "10.77.0.1", 6100, 5000, 7001, 5012, request,
                                            SessionGeneration(4));
        EXPECT_EQ(clipboard->calls.back(), c.profile == ControlledPipelineProfile::full
                                               ? "clipboard.start role=CONTROLLED server=1 peer=10.77.0.2 "
                                                 "local=10.77.0.1 port=5012 generation=4"
                                               : "clipboard.stop publish=1");
        const size_t clipboardCalls = clipboard->calls.size();
        EXPECT_EQ(
            controlled->calls.back(),
            "controlledVideo.start peer=10.77.0.2 local=10.77.0.1 port=6100 quality=1 seq=2 generation=4");
        EXPECT_EQ(audio->calls.back(), c.controlledAudioCall);
        // A restart always uses the fixed video port and touches no other channel.
        const size_t audioCalls = audio->calls.size();
        coordinator.restartControlledVideo("10.77.0.2", "10.77.0.1", request, SessionGeneration(4), "test");
        EXPECT_EQ(
            controlled->calls.back(),
            "controlledVideo.start peer=10.77.0.2 local=10.77.0.1 port=6000 quality=1 seq=2 generation=4");
        EXPECT_EQ(audio->calls.size(), audioCalls);
        EXPECT_EQ(clipboard->calls.size(), clipboardCalls);

        controlled->acceptsRestart = true;
        audio->restartNeeded = true;
        EXPECT_EQ(coordinator.controlledRestartNeeds(SessionGeneration(4)),
                  (ControlledRestartNeeds{true, false, c.audioRestart, false}));
        audio->restartNeeded = false;
        clipboard->needsRestartResult = true;
        // The login-window profile runs no clipboard, so it never needs one restarted.
        EXPECT_EQ(coordinator.controlledRestartNeeds(SessionGeneration(4)),
                  (ControlledRestartNeeds{true, false, false, c.profile == ControlledPipelineProfile::full}));
        EXPECT_EQ(log.messages("SESSION][PIPELINE"),
                  (std::vector<std::string>{"all channels stopped reason=session disconnect",
                                            "controller channels started generation=3", c.startedLine,
                                            "controlled video restarted generation=4 reason=test"}));
    }
}

}  // namespace
}  // namespace kavro::test
