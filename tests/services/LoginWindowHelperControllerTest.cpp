// The login-window helper's controller on virtual time with a fake pipeline,
// console, link and port probes, in a private home: the start checks and the
// epoch reset, the pipeline on the first tick, the link becoming ready, a
// login without a request, the hand-over with and without free ports, and
// each way a termination signal ends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/loginwindow/LoginWindowHelperController.h"
#include "startup/ConsoleUser.h"
#include "startup/LoginWindowHandoff.h"
#include "startup/StartupFixture.h"
#include "startup/StartupMarkers.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class RecordingPipeline final : public HostedPipeline {
  public:
    void start(bool launchAtLogin) override { calls.push_back(launchAtLogin ? "start 1" : "start 0"); }
    void stop() override { calls.push_back("stop"); }
    void disconnect(const std::string& reason) override { calls.push_back("disconnect " + reason); }
    RuntimeSnapshot snapshot() const override { return {}; }
    std::vector<std::string> calls;
};

NetworkInterfaceCandidate linkInterface() {
    NetworkInterfaceCandidate c;
    c.name = "kvlink0";
    c.displayName = "kvlink0";
    c.ipAddress = "10.77.0.2";
    c.subnetMask = "255.255.255.0";
    c.interfaceIndex = 7;
    c.kind = NetworkInterfaceKind::other;
    c.isUp = true;
    c.isRunning = true;
    return c;
}

class LoginWindowHelperControllerTest : public StartupTest {
  public:
    std::shared_ptr<LoginWindowHelperController> make(OptionalStartupConfiguration configuration) {
        LoginWindowHelperDependencies d;
        d.executor = main;
        d.pipeline = pipeline;
        d.consoleUser = [this] { return console; };
        d.isPauseActive = [this](const OptionalStartupConfiguration&) { return paused; };
        d.keepAliveMarkerExists = [this] { return marker; };
        d.uiHandoffRequest = [this](const OptionalStartupConfiguration& c) {
            return readUIHandoffRequest(platform_, c);
        };
        d.interfaceCandidates = [this] { return interfaces; };
        d.occupiedPorts = [this] { return occupied; };
        d.waitForPortRelease = [this](std::function<void(const ServicePortReleaseResult&)> completion) {
            ++releaseWaits;
            main->postAfter(releaseAfter, [this, completion] { completion(release); });
        };
        d.portOwnerDiagnostic = [this](const std::string& reason) { diagnostics.push_back(reason); };
        d.writeStatus = [this](const OptionalStartupConfiguration& c, const std::string& state,
                               const std::string& detail) {
            writeLoginWindowServerStatus(consoleUserLookup(platform_), c, state, detail);
        };
        d.removePIDMarker = [this](int32_t pid, const OptionalStartupConfiguration& c) {
            removeLoginWindowHelperPIDMarker(platform_, pid, c);
        };
        d.usbRefresh = [this](bool force) { refreshes.push_back(force); };
        d.ownBundlePath = [] { return std::string("/opt/kavro"); };
        d.permissionSummary = [] { return std::string("screen=granted accessibility=granted"); };
        d.screenCapturePreflight = [this] { return preflight; };
        d.displayEnvironment = [] {
            return LoginWindowDisplayEnvironment{
                0, 1, 1, 1, {"id=1,online=1,active=1,main=1,size=1280x720"}, "1:1280x720"};
        };
        d.captureContent = [] { return CaptureContentProbe{true, 1, 0, 0, ""}; };
        d.currentLogFilePath = [] { return std::string("/home/tester/kavro-mac.log"); };
        d.exitProcess = [this](int status) { exits.push_back(status); };
        d.pid = ownPID();
        d.uid = 0;
        d.euid = 0;
        d.gid = 0;
        return LoginWindowHelperController::create(std::move(configuration), std::move(d));
    }
    std::shared_ptr<LoginWindowHelperController> started() {
        auto controller = make(storedConfiguration("/opt/kavro", "20260825.5"));
        controller->start();
        return controller;
    }
    std::string status() { return readStartupFile("loginwindow-server.status"); }
    // The desktop application (this process, as far as the request goes) asks for the ports.
    void requestOwnership() {
        processes_->addKavro(ownPID(), {}, "/opt/kavro/bin/kavro");
        writeUIHandoffRequest(storedConfiguration("/opt/kavro", "20260825.5"));
    }

    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock_);
    std::shared_ptr<RecordingPipeline> pipeline = std::make_shared<RecordingPipeline>();
    ConsoleUserSnapshot console{"loginwindow", 0, 0};
    bool paused = false;
    bool marker = true;
    bool preflight = true;
    std::vector<NetworkInterfaceCandidate> interfaces;
    std::vector<uint16_t> occupied;
    ServicePortReleaseResult release{true, {}, 300, false};
    double releaseAfter = 0.3;
    int releaseWaits = 0;
    std::vector<std::string> diagnostics;
    std::vector<bool> refreshes;
    std::vector<int> exits;
};

TEST_F(LoginWindowHelperControllerTest, StartChecks) {
    struct Case {
        std::string name;
        OptionalStartupConfiguration configuration;
        bool paused;
        std::vector<std::string> lines;
        bool exits;
    };
    const std::vector<Case> cases = {
        {"no configuration",
         std::nullopt,
         false,
         {"[ERROR] [STARTUP][LOGIN_DIAG] [bg] stage=LOGIN:E01 missing-enabled-user-configuration "
          "action=exit-success",
          "[ERROR] [STARTUP][LOGINWINDOW] [bg] missing enabled user configuration action=exit-success"},
         true},
        {"another copy",
         storedConfiguration("/usr/local/kavro", "20260825.5"),
         false,
         {"[WARN] [STARTUP][LOGIN_DIAG] [bg] stage=LOGIN:E02 stale-registered-path action=exit-success",
          "[WARN] [STARTUP][LOGINWINDOW] [bg] stale registered path configured_path=/usr/local/kavro "
          "current_path=/opt/kavro configured_version=20260825.5 current_version=20260825.5 "
          "action=exit-success"},
         true},
        {"a development pause",
         storedConfiguration("/opt/kavro", "20260825.5"),
         true,
         {"[WARN] [STARTUP][DEBUG] [bg] loginwindow helper suppressed action=exit-success"},
         true},
        {"another build of this copy",
         storedConfiguration("/opt/kavro", "20260801.1"),
         false,
         {"[WARN] [STARTUP][LOGINWINDOW] [bg] same-bundle version drift accepted "
          "configured_version=20260801.1 "
          "current_version=20260825.5 path=/opt/kavro action=continue"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        exits.clear();
        pipeline->calls.clear();
        paused = c.paused;
        auto controller = make(c.configuration);
        controller->start();
        for (const auto& line : c.lines) EXPECT_TRUE(log_->contains(line)) << line;
        EXPECT_EQ(exits.size(), c.exits ? 1u : 0u);
        EXPECT_EQ(pipeline->calls.empty(), c.exits);
        if (!c.exits) controller->stop("test");
        main->advance(1);
    }
}

TEST_F(LoginWindowHelperControllerTest, FirstTickStartsThePipelineThenTheLinkMakesItReady) {
    // Files of an earlier run do not count.
    const auto configuration = storedConfiguration("/opt/kavro", "20260825.5");
    writeStartupFile("ui-handoff.request", "pid=" + std::to_string(ownPID()) + "\n");
    writeStartupFile("boot-ports.released", "time=x reason=old\n");
    writeStartupFile("loginwindow-helper.pid", "12\n");
    occupied = {5000, 5002, 5003};
    preflight = false;
    auto controller = started();
    EXPECT_TRUE(log_->contains("loginwindow epoch reset stale_request=1 stale_release=1 stale_helper_pid=1"));
    EXPECT_EQ(readStartupFile("loginwindow-helper.pid"), std::to_string(ownPID()) + "\n");
    EXPECT_FALSE(startupFileExists("ui-handoff.request"));
    EXPECT_TRUE(log_->contains("stage=LOGIN:W01 screen-recording-preflight-denied"));
    EXPECT_TRUE(log_->contains("stage=LOGIN:S04 display-probe cg_status=0 cg_count=1 ns_count=1 main_id=1"));
    EXPECT_TRUE(log_->contains("stage=LOGIN:S07 kvm-pipeline-start network_ready=0 occupied=5000,5002,5003"));
    EXPECT_TRUE(
        log_->contains("loginwindow KVM process start immediate occupied_snapshot=5000,5002,5003 "
                       "policy=per-listener-retry"));
    EXPECT_EQ(pipeline->calls, std::vector<std::string>{"start 0"});
    EXPECT_THAT(status(), HasSubstr("state=KVM_RUNNING detail=pid="));
    // The first call forces the USB check; at the login window without a link each tick asks again.
    EXPECT_THAT(refreshes, ElementsAre(true, false));
    main->runPending();
    EXPECT_TRUE(
        log_->contains("stage=LOGIN:S05 capture-api-probe result=ok displays=1 windows=0 applications=0"));

    interfaces = {linkInterface()};
    main->advance(1);
    EXPECT_EQ(log_->count("stage=LOGIN:S06 direct-network-ready interface=10.x"), 1u);
    EXPECT_EQ(log_->count("stage=LOGIN:S09 loginwindow-ready network=10.x ports=5000,5002,5003"), 1u);
    EXPECT_THAT(status(), HasSubstr("state=READY detail=pid=" + std::to_string(ownPID()) +
                                    " network=10.x ports=5000,5002,5003"));
    // Published once: the same key on every later tick writes nothing.
    EXPECT_EQ(log_->count("[STARTUP][LOGINWINDOW_STATUS] [bg] state=READY"), 1u);
    // A later loss of the link changes neither.
    interfaces.clear();
    main->advance(1);
    EXPECT_EQ(log_->count("state=READY"), 1u);
    EXPECT_EQ(pipeline->calls.size(), 1u);
    controller->stop("test");
    main->advance(1);
}

TEST_F(LoginWindowHelperControllerTest, ALoginKeepsThePipelineUntilTheDesktopAsksThenThePortsAreHandedOver) {
    auto controller = started();
    console = {"tester", 4242, 4242};
    main->advance(5);
    EXPECT_EQ(log_->count("graphical user active; keep helper alive until desktop UI requests ownership "
                          "user=tester policy=no-gap-no-session-transfer"),
              1u);
    EXPECT_EQ(log_->count("waiting for desktop UI ready request helper_session_kept=1 age_ms="), 3u);
    EXPECT_EQ(pipeline->calls, std::vector<std::string>{"start 0"});

    requestOwnership();
    main->advance(0.25);
    EXPECT_TRUE(log_->contains(
        "desktop UI ready; loginwindow helper may exit without session transfer or peer notification"));
    EXPECT_EQ(pipeline->calls, (std::vector<std::string>{"start 0", "stop"}));
    EXPECT_TRUE(log_->contains("stage=LOGIN:S11 handoff-stop reason=explicit UI ownership request"));
    EXPECT_THAT(status(), HasSubstr("state=STOPPING detail=pid=" + std::to_string(ownPID()) +
                                    " reason=explicit UI ownership request previous=KVM_RUNNING|pid="));
    EXPECT_TRUE(exits.empty());
    main->advance(0.5);
    EXPECT_EQ(releaseWaits, 1);
    EXPECT_TRUE(
        log_->contains("loginwindow helper port release verified ports=5000,5002,5003 elapsed_ms=300"));
    EXPECT_THAT(readStartupFile("boot-ports.released"), HasSubstr(" reason=explicit UI ownership request\n"));
    EXPECT_FALSE(startupFileExists("loginwindow-helper.pid"));
    EXPECT_THAT(status(), HasSubstr("state=STOPPED_AFTER_HANDOFF detail=pid=" + std::to_string(ownPID()) +
                                    " reason=explicit UI ownership request ports_free=1"));
    EXPECT_TRUE(log_->contains("helper exit-success reason=explicit UI ownership request ports_free=1"));
    EXPECT_EQ(exits, std::vector<int>{0});
    // A signal close behind the request starts nothing a second time.
    controller->handleTerminationSignal(SIGTERM);
    controller->stop("again");
    main->advance(2);
    EXPECT_EQ(releaseWaits, 1);
    EXPECT_EQ(exits.size(), 1u);
}

TEST_F(LoginWindowHelperControllerTest, PortsStillHeldAfterTheWaitLeaveNoReleaseMarker) {
    release = {false, {5003}, 1500, true};
    releaseAfter = 1.5;
    auto controller = started();
    controller->stop("signal 2");
    main->advance(2);
    EXPECT_TRUE(
        log_->contains("[ERROR] [STARTUP][HANDOFF] [bg] loginwindow helper port release timeout "
                       "occupied=5003 elapsed_ms=1500 action=exit-to-force-kernel-close"));
    EXPECT_THAT(diagnostics, ElementsAre("loginwindow-release-timeout"));
    EXPECT_FALSE(startupFileExists("boot-ports.released"));
    EXPECT_THAT(status(), HasSubstr("ports_free=0"));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(LoginWindowHelperControllerTest, TerminationSignals) {
    struct Case {
        std::string name;
        std::function<void(LoginWindowHelperControllerTest&)> before;
        int signal;
        std::string stopReason;  // empty: deferred
    };
    const std::vector<Case> cases = {
        {"SIGTERM at the login window", [](auto&) {}, SIGTERM, "signal 15"},
        {"SIGINT during a login",
         [](auto& t) {
             t.console = {"tester", 4242, 4242};
         },
         SIGINT, "signal 2"},
        {"SIGTERM with start-up disabled",
         [](auto& t) {
             t.console = {"tester", 4242, 4242};
             t.marker = false;
         },
         SIGTERM, "signal 15"},
        {"SIGTERM with the desktop's request",
         [](auto& t) {
             t.console = {"tester", 4242, 4242};
             t.requestOwnership();
         },
         SIGTERM, "signal 15"},
        {"SIGTERM during a login",
         [](auto& t) {
             t.console = {"tester", 4242, 4242};
         },
         SIGTERM, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console = {"loginwindow", 0, 0};
        marker = true;
        exits.clear();
        log_->clear();
        auto controller = started();
        c.before(*this);
        controller->handleTerminationSignal(c.signal);
        if (c.stopReason.empty()) {
            EXPECT_FALSE(controller->isStopping());
            EXPECT_TRUE(
                log_->contains("SIGTERM deferred during LoginWindow->Aqua transition user=tester "
                               "action=keep-helper-until-ui-ready-or-15s"));
            EXPECT_THAT(status(), HasSubstr("state=DESKTOP_HANDOFF_WAIT detail=pid=" +
                                            std::to_string(ownPID()) + " signal=15 user=tester"));
            controller->stop("test");
        } else {
            EXPECT_TRUE(controller->isStopping());
            EXPECT_TRUE(log_->contains("stage=LOGIN:S11 handoff-stop reason=" + c.stopReason));
        }
        main->advance(2);
        EXPECT_EQ(exits, std::vector<int>{0});
        removeFile(startupFile("ui-handoff.request"));
    }
}

TEST_F(LoginWindowHelperControllerTest, ADeferredSIGTERMEndsWithTheMarkerOrAfterFifteenSeconds) {
    console = {"tester", 4242, 4242};
    {
        auto controller = started();
        controller->handleTerminationSignal(SIGTERM);
        controller->handleTerminationSignal(SIGTERM);
        EXPECT_EQ(log_->count("SIGTERM deferred during"), 1u);
        main->advance(3);
        EXPECT_FALSE(controller->isStopping());
        marker = false;
        main->advance(0.25);
        EXPECT_TRUE(log_->contains("handoff-stop reason=startup disabled while SIGTERM was deferred"));
        main->advance(2);
    }
    marker = true;
    exits.clear();
    auto controller = started();
    controller->handleTerminationSignal(SIGTERM);
    main->advance(14.5);
    EXPECT_FALSE(controller->isStopping());
    main->advance(0.75);
    EXPECT_TRUE(log_->contains("handoff-stop reason=SIGTERM deferral limit reached after 15s"));
    main->advance(2);
    EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
}  // namespace kavro::test
