#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Text.h"
#include "runtime/DiagnosticsController.h"
#include "runtime/Logger.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"

namespace kavro::test {
namespace {

// The value of one "key=value" item of a log line.
std::string item(const std::string& line, const std::string& key) {
    for (const auto& part : split(line, ' ')) {
        if (startsWith(part, key + "=")) return part.substr(key.size() + 1);
    }
    return "<missing " + key + ">";
}

class DiagnosticsControllerTest : public ::testing::Test {
  protected:
    std::unique_ptr<DiagnosticsController> makeController(LocalDisplaySizeProvider localSize = nullptr) {
        return std::make_unique<DiagnosticsController>(store, executor, std::move(localSize));
    }
    std::vector<std::string> diagLines() { return log->messages("DIAG"); }
    std::vector<std::string> reportLines() {
        std::vector<std::string> out;
        for (const auto& line : diagLines()) {
            if (startsWith(line, "health=")) out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& line : diagLines()) {
            if (startsWith(line, prefix)) out.push_back(line);
        }
        return out;
    }

    std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
};

TEST_F(DiagnosticsControllerTest, StartWithTheInitialSnapshotInStandardMode) {
    auto controller = makeController();
    controller->start();

    const std::string path = currentLogFilePath();
    EXPECT_TRUE(startsWith(path, log->logDirectory())) << path;
    const std::vector<std::string> expected = {
        "controller start interval=30s mode=standard log=" + path,
        "health=OK reason=startup uptime=0s report=1 gen=0 session=IDLE role=NONE peer=- "
        "net=ctl:disconnected,v:disconnected,i:disconnected,a:disconnected,c:disconnected video=waiting "
        "input=disconnected audio=disconnected clip=disconnected transfer=idle hid=unavailable vs=disabled "
        "perm=unknown local_res=- remote_res=- stream_res=- warnings=0",
    };
    EXPECT_EQ(diagLines(), expected);
    EXPECT_EQ(store->snapshot().diagnostics, (DiagnosticsSnapshot{0, 1, 0, "OK", "startup", "-", 0}));
    EXPECT_EQ(store->snapshot().diagnostics.summary(), "OK U:0s R:1");
    EXPECT_TRUE(controller->isStarted());

    controller->start();  // already started
    EXPECT_EQ(diagLines().size(), expected.size());
}

TEST_F(DiagnosticsControllerTest, DiagnosticModeReportsEveryFiveSeconds) {
    log.reset();
    log = std::make_unique<LogCapture>(true);
    auto controller = makeController();
    controller->start();
    executor->advance(4.9);
    executor->advance(0.1);

    auto lines = diagLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "controller start interval=5s mode=extended log=" + currentLogFilePath());
    auto reports = reportLines();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(item(reports[1], "reason"), "periodic");
    EXPECT_EQ(item(reports[1], "uptime"), "5s");
}

TEST_F(DiagnosticsControllerTest, TimerReportsUntilStoppedAndRestartsWithCountsCarriedOn) {
    auto controller = makeController();
    controller->start();
    executor->advance(29.9);
    EXPECT_EQ(reportLines().size(), 1u);
    executor->advance(0.1);
    executor->advance(30);
    controller->stop();
    EXPECT_FALSE(controller->isStarted());
    EXPECT_EQ(diagLines().back(), "controller stop reports=4");
    executor->advance(120);  // the cancelled timer stays silent
    controller->start();
    executor->advance(30);

    struct Expected {
        const char* reason;
        const char* report;
        const char* uptime;
    };
    const Expected expected[] = {
        {"startup", "1", "0s"}, {"periodic", "2", "30s"}, {"periodic", "3", "60s"},
        {"stop", "4", "60s"},   {"startup", "5", "180s"}, {"periodic", "6", "210s"},
    };
    auto reports = reportLines();
    ASSERT_EQ(reports.size(), std::size(expected));
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(reports[i]);
        EXPECT_EQ(item(reports[i], "reason"), expected[i].reason);
        EXPECT_EQ(item(reports[i], "report"), expected[i].report);
        EXPECT_EQ(item(reports[i], "uptime"), expected[i].uptime);
    }
    EXPECT_EQ(linesStartingWith("controller start ").size(), 2u);
    EXPECT_EQ(store->snapshot().diagnostics.reportCount, 6u);
    EXPECT_EQ(store->snapshot().diagnostics.lastReportReason, "periodic");
}

TEST_F(DiagnosticsControllerTest, StopWithoutStartWritesAStopReport) {
    auto controller = makeController();
    controller->stop();
    auto lines = diagLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(startsWith(lines[0], "health=OK reason=stop uptime=0s report=1 ")) << lines[0];
    EXPECT_EQ(lines[1], "controller stop reports=1");
    EXPECT_EQ(store->snapshot().diagnostics.lastReportReason, "stop");
}

TEST_F(DiagnosticsControllerTest, NoReportAfterTheControllerIsGone) {
    auto controller = makeController();
    controller->start();
    // Runs after the timer has fired at 30 s but before the report job it posted.
    executor->postAfter(30, [&] { controller.reset(); });
    executor->advance(30);
    executor->advance(90);
    EXPECT_EQ(reportLines().size(), 1u);
    EXPECT_EQ(executor->pendingCount(), 0u);
}

TEST_F(DiagnosticsControllerTest, UptimeIsCutToWholeSeconds) {
    struct Case {
        double secondsSinceCreation;
        const char* uptime;
    };
    const Case cases[] = {{0.5, "0s"}, {0.999, "0s"}, {1.0, "1s"}, {1.99, "1s"}, {59.999, "59s"}};
    const double created = executor->manualClock().uptime();
    auto controller = makeController();
    for (const auto& c : cases) {
        executor->manualClock().set(created + c.secondsSinceCreation);
        controller->writeReport("app menu");
        EXPECT_TRUE(contains(reportLines().back(), " reason=app menu uptime=" + std::string(c.uptime) + " "))
            << reportLines().back();
    }
    EXPECT_EQ(store->snapshot().diagnostics.uptimeSeconds, 59);
    EXPECT_EQ(store->snapshot().diagnostics.lastReportReason, "app menu");
}

TEST(DiagnosticWarningTokens, TokensInReportOrder) {
    struct Case {
        const char* name;
        std::function<void(RuntimeSnapshot&)> setup;
        std::vector<std::string> tokens;
    };
    auto controllerSession = [](RuntimeSnapshot& s) {
        s.session = SessionState::connectedController;
        s.network.video = ChannelState::connected;
        s.network.input = ChannelState::connected;
    };
    const Case cases[] = {
        {"initial", [](RuntimeSnapshot&) {}, {}},
        {"permission required",
         [](RuntimeSnapshot& s) { s.permission = PermissionState::required; },
         {"permission=required"}},
        {"permission denied",
         [](RuntimeSnapshot& s) { s.permission = PermissionState::denied; },
         {"permission=denied"}},
        {"permission granted", [](RuntimeSnapshot& s) { s.permission = PermissionState::granted; }, {}},
        {"ready without peers",
         [](RuntimeSnapshot& s) { s.device = DeviceState::ready; },
         {"no-peer-on-ready-interface"}},
        {"ready with a peer",
         [](RuntimeSnapshot& s) {
             s.device = DeviceState::ready;
             s.discoveryInventory.peers.push_back({});
         },
         {}},
        {"healthy controller", controllerSession, {}},
        {"controller with video error, input down",
         [&](RuntimeSnapshot& s) {
             controllerSession(s);
             s.network.video = ChannelState::error;
             s.network.input = ChannelState::connecting;
         },
         {"controller-video-not-connected", "controller-input-no-tcp-or-hid", "video-error"}},
        {"controller with input down but HID active",
         [&](RuntimeSnapshot& s) {
             controllerSession(s);
             s.network.input = ChannelState::disconnected;
             s.hid = HIDState::active;
         },
         {}},
        {"controlled side sending without a video channel",
         [](RuntimeSnapshot& s) {
             s.session = SessionState::connectedControlled;
             s.video = VideoState::sending;
         },
         {}},
        {"controlled side not sending",
         [](RuntimeSnapshot& s) { s.session = SessionState::connectedControlled; },
         {"controlled-video-not-sending"}},
        {"controlled side with a video channel",
         [](RuntimeSnapshot& s) {
             s.session = SessionState::connectedControlled;
             s.network.video = ChannelState::connected;
         },
         {}},
        {"reconnecting",
         [](RuntimeSnapshot& s) { s.session = SessionState::reconnecting; },
         {"session-reconnecting"}},
        {"session error", [](RuntimeSnapshot& s) { s.session = SessionState::error; }, {"session-error"}},
        {"connecting with nothing up",
         [](RuntimeSnapshot& s) { s.session = SessionState::connectingController; },
         {}},
        {"everything failing",
         [](RuntimeSnapshot& s) {
             s.permission = PermissionState::denied;
             s.device = DeviceState::ready;
             s.session = SessionState::connectedController;
             s.network.control = s.network.video = s.network.input = s.network.audio = s.network.clipboard =
                 ChannelState::error;
             s.hid = HIDState::error;
             s.transfer.state = TransferState::error;
         },
         {"permission=denied", "no-peer-on-ready-interface", "controller-video-not-connected",
          "controller-input-no-tcp-or-hid", "control-error", "video-error", "input-error", "audio-error",
          "clipboard-error", "hid-error", "transfer-error"}},
    };
    for (const auto& c : cases) {
        RuntimeSnapshot s;
        c.setup(s);
        EXPECT_EQ(diagnosticWarningTokens(s), c.tokens) << c.name;
    }
}

TEST_F(DiagnosticsControllerTest, ReportsWithWarnings) {
    struct Case {
        const char* name;
        std::function<void(RuntimeSnapshot&)> setup;
        std::string reportLine;
        std::string warningText;
        std::string summary;
    };
    const Case cases[] = {
        {"ready interface without peers", [](RuntimeSnapshot& s) { s.device = DeviceState::ready; },
         "health=WARN reason=periodic uptime=0s report=1 gen=0 session=IDLE role=NONE peer=- "
         "net=ctl:disconnected,v:disconnected,i:disconnected,a:disconnected,c:disconnected video=waiting "
         "input=disconnected audio=disconnected clip=disconnected transfer=idle hid=unavailable vs=disabled "
         "perm=unknown local_res=- remote_res=- stream_res=- warnings=1",
         "no-peer-on-ready-interface", "WARN W:1 U:0s"},
        {"controller session with a broken video channel",
         [](RuntimeSnapshot& s) {
             s.generation = SessionGeneration(12);
             s.device = DeviceState::ready;
             s.discoveryInventory.peers.push_back({});
             s.session = SessionState::connectedController;
             s.role = SessionRole::controller;
             s.peer.ipAddress = "10.0.0.7";
             s.network.control = ChannelState::connected;
             s.network.video = ChannelState::error;
             s.network.audio = ChannelState::connecting;
             s.video = VideoState::receiving;
             s.input = InputState::tcp;
             s.audio = AudioState::receiving;
             s.clipboard = ClipboardState::ready;
             s.transfer.state = TransferState::completed;
             s.hid = HIDState::ready;
             s.virtualScreen = VirtualScreenState::right;
             s.permission = PermissionState::granted;
         },
         "health=WARN reason=periodic uptime=0s report=1 gen=12 session=CONNECTED_CONTROLLER role=CONTROLLER "
         "peer=10.0.0.7 net=ctl:connected,v:error,i:disconnected,a:connecting,c:disconnected video=receiving "
         "input=tcp audio=receiving clip=ready transfer=completed hid=ready vs=right perm=granted "
         "local_res=- "
         "remote_res=- stream_res=- warnings=3",
         "controller-video-not-connected | controller-input-no-tcp-or-hid | video-error", "WARN W:3 U:0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeSnapshot s;
        c.setup(s);
        store->setSnapshot(s);
        log->clear();
        makeController()->writeReport("periodic");
        ASSERT_EQ(reportLines().size(), 1u);
        EXPECT_EQ(reportLines()[0], c.reportLine);
        EXPECT_EQ(log->messages("DIAG", "WARN"), std::vector<std::string>{"warnings " + c.warningText});
        EXPECT_EQ(store->snapshot().diagnostics.health, "WARN");
        EXPECT_EQ(store->snapshot().diagnostics.lastWarning, c.warningText);
        EXPECT_EQ(store->snapshot().diagnostics.sessionGeneration, s.generation.rawValue);
        EXPECT_EQ(store->snapshot().diagnostics.summary(), c.summary);
    }
}

TEST_F(DiagnosticsControllerTest, SessionTransitionsAreLoggedBeforeTheReport) {
    struct Step {
        SessionState session;
        uint64_t generation;
        SessionRole role;
        const char* transition;  // null: none expected
    };
    const Step steps[] = {
        {SessionState::idle, 0, SessionRole::none, nullptr},
        {SessionState::connectingController, 1, SessionRole::controller,
         "session_transition old=IDLE/gen=0 new=CONNECTING_CONTROLLER/gen=1 role=CONTROLLER"},
        {SessionState::connectingController, 1, SessionRole::controller, nullptr},
        {SessionState::connectingController, 2, SessionRole::controller,
         "session_transition old=CONNECTING_CONTROLLER/gen=1 new=CONNECTING_CONTROLLER/gen=2 "
         "role=CONTROLLER"},
        {SessionState::idle, 2, SessionRole::none,
         "session_transition old=CONNECTING_CONTROLLER/gen=2 new=IDLE/gen=2 role=NONE"},
    };
    auto controller = makeController();
    for (const auto& step : steps) {
        SCOPED_TRACE(rawValue(step.session));
        store->set(&RuntimeSnapshot::session, step.session);
        store->set(&RuntimeSnapshot::generation, SessionGeneration(step.generation));
        store->set(&RuntimeSnapshot::role, step.role);
        log->clear();
        controller->writeReport("periodic");
        auto lines = diagLines();
        std::vector<std::string> transitions(lines.begin(), lines.end() - 1);
        EXPECT_EQ(transitions,
                  step.transition ? std::vector<std::string>{step.transition} : std::vector<std::string>{});
        EXPECT_TRUE(startsWith(lines.back(), "health=")) << lines.back();
    }
}

TEST_F(DiagnosticsControllerTest, VideoProgressOnVirtualTime) {
    struct Step {
        double advance;
        SessionState session;
        SessionRole role;
        VideoState video;
        uint64_t presented;
        uint64_t sent;
        std::string progress;  // the expected line, empty for none
    };
    const std::string rates = "rx=30.0 dec=29.97 ren=0.30000000000000004 cap=0.0 enc=0.0 tx=1e-05";
    const std::string sizes = " local_res=- remote_res=- stream_res=-";
    const Step steps[] = {
        {0, SessionState::connectedController, SessionRole::controller, VideoState::receiving, 0, 0, ""},
        // Too soon: the sample stays, so the next delta covers both intervals.
        {3, SessionState::connectedController, SessionRole::controller, VideoState::receiving, 100, 7, ""},
        {3, SessionState::connectedController, SessionRole::controller, VideoState::receiving, 250, 9,
         "video_progress frames_delta=250 elapsed=6.0s " + rates + sizes},
        {5.06, SessionState::connectedController, SessionRole::controller, VideoState::receiving, 50, 9,
         "video_progress frames_delta=0 elapsed=5.1s " + rates + sizes},
        // Not streaming: no line, but the sample moves on.
        {5, SessionState::idle, SessionRole::none, VideoState::waiting, 80, 9, ""},
        {4.5, SessionState::reconnecting, SessionRole::controller, VideoState::receiving, 100, 9,
         "video_progress frames_delta=20 elapsed=4.5s " + rates + sizes},
        // The controlled side counts sent frames.
        {10, SessionState::connectedControlled, SessionRole::controlled, VideoState::waiting, 0, 400,
         "video_progress frames_delta=300 elapsed=10.0s " + rates + sizes},
        {5, SessionState::connectedControlled, SessionRole::none, VideoState::sending, 0, 450,
         "video_progress frames_delta=50 elapsed=5.0s " + rates + sizes},
    };
    VideoMetricsSnapshot metrics;
    metrics.receiveFPS = 30;
    metrics.decodeFPS = 29.97;
    metrics.renderFPS = 0.1 + 0.2;
    metrics.sendFPS = 0.00001;
    auto controller = makeController();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.progress);
        executor->advance(step.advance);
        metrics.presentedFrames = step.presented;
        metrics.sentFrames = step.sent;
        store->set(&RuntimeSnapshot::videoMetrics, metrics);
        store->set(&RuntimeSnapshot::session, step.session);
        store->set(&RuntimeSnapshot::role, step.role);
        store->set(&RuntimeSnapshot::video, step.video);
        log->clear();
        controller->writeReport("periodic");
        const auto progress = linesStartingWith("video_progress ");
        if (step.progress.empty()) {
            EXPECT_TRUE(progress.empty());
        } else {
            EXPECT_EQ(progress, std::vector<std::string>{step.progress});
            const auto lines = diagLines();
            auto position = [&](const std::string& prefix) {
                return std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return startsWith(line, prefix); }) -
                       lines.begin();
            };
            EXPECT_LT(position("video_progress "), position("health="));
        }
    }
}

TEST_F(DiagnosticsControllerTest, DisplaySizes) {
    struct Case {
        int64_t desktopWidth, desktopHeight, streamWidth, streamHeight;
        std::optional<DisplayPixelSize> local;
        bool withProvider;
        const char* localText;
        const char* remote;
        const char* stream;
    };
    const Case cases[] = {
        {0, 0, 1920, 1080, std::nullopt, false, "-", "1920x1080", "1920x1080"},
        {2560, 1600, 1920, 1080, DisplayPixelSize{3024, 1964}, true, "3024x1964", "2560x1600", "1920x1080"},
        {0, 1600, 1920, 0, std::nullopt, true, "-", "1920x1600", "-"},
        {-5, -5, 1280, 720, DisplayPixelSize{0, 900}, true, "-", "1280x720", "1280x720"},
        {2560, 0, 0, 0, DisplayPixelSize{1440, -1}, true, "-", "-", "-"},
    };
    for (const auto& c : cases) {
        VideoMetricsSnapshot metrics;
        metrics.desktopWidth = c.desktopWidth;
        metrics.desktopHeight = c.desktopHeight;
        metrics.streamWidth = c.streamWidth;
        metrics.streamHeight = c.streamHeight;
        store->set(&RuntimeSnapshot::videoMetrics, metrics);
        LocalDisplaySizeProvider provider;
        if (c.withProvider) provider = [local = c.local] { return local; };
        log->clear();
        makeController(provider)->writeReport("periodic");
        const std::string line = reportLines().at(0);
        SCOPED_TRACE(line);
        EXPECT_EQ(item(line, "local_res"), c.localText);
        EXPECT_EQ(item(line, "remote_res"), c.remote);
        EXPECT_EQ(item(line, "stream_res"), c.stream);
    }
}

}  // namespace
}  // namespace kavro::test
