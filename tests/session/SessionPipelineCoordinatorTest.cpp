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
         "audio.start role=CONTROLLED peer=10.77.0.2 local=10.77.0.1 port=7001 generation=4", true},
        // The login-window helper offers no audio: whatever ran is stopped, and it never needs a restart.
        {ControlledPipelineProfile::loginWindowMinimal,
         "controlled channels started generation=4 profile=loginwindow-minimal channels=video,input",
         "audio.stop reason=profile=loginwindow-minimal", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startedLine);
        LogCapture log(true);
        // Every channel writes into one journal, to see the order across channels.
        std::vector<std::string> journal;
        auto video = std::make_shared<FakeControllerVideo>();
        auto controlled = std::make_shared<FakeControlledVideo>();
        auto input = std::make_shared<FakeControllerInput>();
        auto controlledInput = std::make_shared<FakeControlledInput>();
        auto audio = std::make_shared<FakeAudioChannel>();
        auto clipboard = std::make_shared<FakeClipboardChannel>();
        for (auto* channel : std::vector<std::vector<std::string>**>{
                 &video->journal, &controlled->journal, &input->journal, &controlledInput->journal,
                 &audio->journal, &clipboard->journal}) {
            *channel = &journal;
        }
        SessionPipelineCoordinator coordinator(
            pipelineChannels(video, controlled, input, controlledInput, audio, clipboard), c.profile);

        coordinator.stopAll("session disconnect");
        EXPECT_THAT(journal, ElementsAre("input.stop reason=session disconnect",
                                         "controlledInput.stop reason=session disconnect",
                                         "clipboard.stop reason=session disconnect",
                                         "audio.stop reason=session disconnect",
                                         "video.stop reason=session disconnect",
                                         "controlledVideo.stop reason=session disconnect"));

        // The input client connects to the peer's input port; the controller side is the same in both
        // profiles.
        journal.clear();
        coordinator.startControllerChannels("10.77.0.2", "10.77.0.1", ChannelPorts{6000, 5000, 7101, 5002},
                                            SessionGeneration(3));
        EXPECT_THAT(
            journal,
            ElementsAre("video.start role=CONTROLLER peer=10.77.0.2 local=10.77.0.1 port=6000 generation=3",
                        "input.start role=CONTROLLER peer=10.77.0.2 local=10.77.0.1 port=5000 generation=3",
                        "audio.start role=CONTROLLER peer=10.77.0.2 local=10.77.0.1 port=7101 generation=3",
                        "clipboard.start role=CONTROLLER peer=10.77.0.2 local=10.77.0.1 port=5002 "
                        "generation=3"));

        // The input server listens on the input port, in both profiles.
        journal.clear();
        controlled->setControllerRequest({0, 0, 30, 80000000, VideoQualityMode::ultra, 2, true});
        coordinator.startControlledChannels("10.77.0.2", "10.77.0.1", ChannelPorts{6100, 5000, 7001, 5012},
                                            SessionGeneration(4));
        const std::string videoStart =
            "controlledVideo.start role=CONTROLLED peer=10.77.0.2 local=10.77.0.1 "
            "port=6100 quality=1 seq=2 generation=4";
        const std::string inputStart =
            "controlledInput.start role=CONTROLLED peer=10.77.0.2 local=10.77.0.1 port=5000 generation=4";
        const std::string clipboardCall =
            c.profile == ControlledPipelineProfile::full
                ? "clipboard.start role=CONTROLLED peer=10.77.0.2 local=10.77.0.1 port=5012 generation=4"
                : "clipboard.stop reason=profile=loginwindow-minimal";
        EXPECT_THAT(journal, ElementsAre(videoStart, inputStart, c.controlledAudioCall, clipboardCall));

        // A restart always uses the fixed video port and touches no other channel.
        journal.clear();
        coordinator.restartControlledVideo("10.77.0.2", "10.77.0.1", SessionGeneration(4), "test");
        EXPECT_THAT(journal, ElementsAre("controlledVideo.start role=CONTROLLED peer=10.77.0.2 "
                                         "local=10.77.0.1 port=6000 quality=1 seq=2 generation=4"));

        // Only the controlled side is asked; the login-window profile runs no audio or clipboard, so it
        // never needs one restarted.
        const bool full = c.profile == ControlledPipelineProfile::full;
        video->restartNeeded = true;
        input->restartNeeded = true;
        EXPECT_EQ(coordinator.controlledRestartNeeds(SessionGeneration(4)), (ControlledRestartNeeds{}));
        controlled->restartNeeded = true;
        audio->restartNeeded = true;
        EXPECT_EQ(coordinator.controlledRestartNeeds(SessionGeneration(4)),
                  (ControlledRestartNeeds{true, false, c.audioRestart, false}));
        audio->restartNeeded = false;
        clipboard->restartNeeded = true;
        controlledInput->restartNeeded = true;
        EXPECT_EQ(coordinator.controlledRestartNeeds(SessionGeneration(4)),
                  (ControlledRestartNeeds{true, true, false, full}));
        EXPECT_EQ(log.messages("SESSION][PIPELINE"),
                  (std::vector<std::string>{"all channels stopped reason=session disconnect",
                                            "controller channels started generation=3", c.startedLine,
                                            "controlled video restarted generation=4 reason=test"}));
    }
}

}  // namespace
}  // namespace kavro::test
