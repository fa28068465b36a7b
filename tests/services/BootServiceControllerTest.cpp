// The boot coordinator on virtual time with a fake console, helper, process
// table, service manager and its verbs, in a private home and system root:
// the start checks, each console-and-helper picture, the one signal to the
// helper per login, and the repairs of the USB link service and the user's
// supervisor agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "services/boot/BootServiceController.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupFixture.h"
#include "startup/StartupMarkers.h"
#include "support/fakes/FakeServiceJobControl.h"
#include "support/fakes/FakeServiceManager.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

const ConsoleUserSnapshot loginWindow{"loginwindow", 0, 0};

class BootServiceControllerTest : public StartupTest {
  public:
    BootServiceControllerTest() {
        // An installed copy of the executable for the supervisor's definition.
        bundle = root_.file("opt/kavro");
        root_.write("opt/kavro/bin/kavro", "#!/bin/sh\n");
        ::chmod((bundle + "/bin/kavro").c_str(), 0755);
        jobs->setSystemFolder(root_.file("system/etc/systemd/system"));
        user = {"tester", ::getuid(), ::getgid()};
        user.uid = configurationUID;
    }

    std::shared_ptr<BootServiceController> make(OptionalStartupConfiguration configuration) {
        BootServiceDependencies d;
        d.executor = main;
        d.consoleUser = [this] { return console; };
        d.loginWindowHelperPID = [this](const OptionalStartupConfiguration&) { return helper; };
        d.uiHandoffRequest = [this](const OptionalStartupConfiguration&) { return request; };
        d.readLoginWindowStatus = [this](const OptionalStartupConfiguration&) { return status; };
        d.writeLoginWindowStatus = [this](const OptionalStartupConfiguration&, const std::string& state,
                                          const std::string& detail) {
            statuses.push_back(state + " " + detail);
        };
        d.isPauseActive = [this](const OptionalStartupConfiguration&) { return paused; };
        d.removeBootServicePIDMarker = [this](const OptionalStartupConfiguration&) { ++pidMarkerRemovals; };
        d.ownBundlePath = [this] { return bundle; };
        d.diskEncryptionStatusOutput = [] { return std::string("status=0 output=Disk encryption is Off."); };
        d.currentLogFilePath = [] { return std::string("/var/log/kavro/kavro-mac.log"); };
        d.processes = processes_;
        d.serviceManager = jobs;
        d.jobControl = control;
        d.exitProcess = [this](int status) { exits.push_back(status); };
        d.pid = 900;
        d.uid = 0;
        d.euid = 0;
        return BootServiceController::create(std::move(configuration), std::move(d));
    }
    StartupUserConfiguration configured() {
        StartupUserConfiguration c = storedConfiguration(bundle, "20260825.5");
        c.uid = configurationUID;
        c.gid = configurationUID;
        return c;
    }
    // The service's tick runs every second; the repairs throttle themselves.
    void seconds(double count) { main->advance(count); }
    std::vector<std::string> messages(const std::string& tag) { return log_->messages(tag); }
    std::string supervisorDefinition() const {
        return home_ + "/.config/systemd/user/com.brenlow.kavro.uisupervisor.user.service";
    }

    static constexpr uint32_t configurationUID = 4242;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock_);
    std::shared_ptr<FakeServiceManager> jobs = std::make_shared<FakeServiceManager>();
    std::shared_ptr<FakeServiceJobControl> control = std::make_shared<FakeServiceJobControl>();
    std::string bundle;
    ConsoleUserSnapshot user;
    ConsoleUserSnapshot console = loginWindow;
    std::optional<int32_t> helper;
    bool request = false;
    bool paused = false;
    std::optional<std::string> status;
    std::vector<std::string> statuses;
    int pidMarkerRemovals = 0;
    std::vector<int> exits;
};

TEST_F(BootServiceControllerTest, StartChecksEndTheProcessBeforeAnyRepair) {
    struct Case {
        std::string name;
        std::function<OptionalStartupConfiguration(BootServiceControllerTest&)> configuration;
        bool paused;
        std::string line;  // level, then the message
        bool continues;
    };
    const std::vector<Case> cases = {
        {"no configuration", [](auto&) { return std::nullopt; }, false,
         "[ERROR] [STARTUP][BOOT] [bg] missing enabled user configuration action=exit-success", false},
        {"another copy",
         [](BootServiceControllerTest& t) {
             auto c = t.configured();
             c.bundlePath = "/usr/local/kavro";
             return OptionalStartupConfiguration(c);
         },
         false,
         "[WARN] [STARTUP][BOOT] [bg] stale registered path configured_path=/usr/local/kavro current_path=",
         false},
        {"a development pause",
         [](BootServiceControllerTest& t) { return OptionalStartupConfiguration(t.configured()); }, true,
         "[WARN] [STARTUP][DEBUG] [bg] boot coordinator suppressed reason=launch action=exit-success pid=900",
         false},
        {"the same copy of another build",
         [](BootServiceControllerTest& t) {
             auto c = t.configured();
             c.appVersion = "20260801.1";
             return OptionalStartupConfiguration(c);
         },
         false,
         "[WARN] [STARTUP][BOOT] [bg] same-bundle version drift accepted configured_version=20260801.1 "
         "current_version=20260825.5 path=",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        exits.clear();
        control->takeCalls();
        paused = c.paused;
        auto controller = make(c.configuration(*this));
        controller->start();
        EXPECT_TRUE(log_->contains(c.line)) << c.line;
        EXPECT_TRUE(log_->contains("stage=BOOT:S02 reason=launch"));
        if (c.continues) {
            EXPECT_TRUE(exits.empty());
            EXPECT_TRUE(log_->contains("role=coordinator-only log=/var/log/kavro/kavro-mac.log"));
            EXPECT_TRUE(log_->contains("Disk encryption status=0 output=Disk encryption is Off."));
            controller->handleTerminationSignal(15);
        } else {
            EXPECT_EQ(exits, std::vector<int>{0});
            EXPECT_FALSE(log_->contains("console transition"));
            EXPECT_TRUE(control->takeCalls().empty());
            seconds(3);
            EXPECT_EQ(exits, std::vector<int>{0});
        }
    }
}

TEST_F(BootServiceControllerTest, TheLoginWindowGraceAndTheMissingHelper) {
    auto controller = make(configured());
    controller->start();
    // The first tick compares with nothing.
    EXPECT_THAT(messages("STARTUP][BOOT"),
                testing::Contains(
                    "console transition reason=launch old=- new=user=loginwindow uid=0 gid=0 graphical=0"));
    EXPECT_THAT(statuses, ElementsAre("HELPER_STARTING boot_pid=900 grace_ms=5000 action=launchagent-wait"));
    seconds(4);
    EXPECT_EQ(statuses.size(), 1u);
    seconds(1);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1], "HELPER_MISSING boot_pid=900 age_ms=5000 action=launchagent-wait");
    EXPECT_EQ(log_->count("loginwindow active but helper is not running after startup grace age_ms=5000"),
              1u);
    EXPECT_EQ(log_->count("stage=BOOT:E01 reason=loginwindow-helper-missing-after-grace"), 1u);
    EXPECT_EQ(log_->count("action=observe-launchd-owned-loginwindow-jobs helper_plist=0 graphics_plist=0"),
              1u);
    // No more often than every 10 s.
    seconds(9);
    EXPECT_EQ(statuses.size(), 2u);
    seconds(1);
    EXPECT_EQ(statuses.size(), 3u);

    // The helper appears: its state line names it, and the grace starts afresh after it went.
    helper = 501;
    seconds(1);
    EXPECT_TRUE(log_->contains("stage=BOOT:S05 loginwindow-helper-observed pid=501 status=-"));
    console = {"_mbsetupuser", 2000, 2000};  // the setup assistant counts as the login window
    helper.reset();
    statuses.clear();
    seconds(1);
    EXPECT_THAT(statuses, ElementsAre(HasSubstr("HELPER_STARTING")));
    EXPECT_TRUE(
        log_->contains("stage=BOOT:S05 loginwindow-helper-pending session=user=_mbsetupuser uid=2000 "
                       "gid=2000 graphical=0 status=- launch_age_ms=0 grace_ms=5000"));
}

TEST_F(BootServiceControllerTest, AfterALoginTheHelperIsSignalledOnceTheDesktopAsks) {
    processes_->addKavro(501, {"--loginwindow-helper"}, "/opt/kavro/bin/kavro", 0);
    processes_->entry(501).exitsOnTerminate = false;
    processes_->addKavro(777, {"--session-server"}, "/opt/kavro/bin/kavro", 0);
    control->set("ready - user:4242", FakeServiceJobControl::failed(1, "inactive"));
    helper = 501;
    auto controller = make(configured());
    controller->start();
    console = user;
    seconds(1);
    EXPECT_TRUE(log_->contains(
        "graphical user active target=UI desktop KVM action=wait-for-ui-ready-before-helper-exit"));
    seconds(4);
    // Retained while the desktop starts, every 2 s (a line shared with the wait for the user's manager).
    EXPECT_EQ(log_->count("helper retained while desktop UI starts pid=501"), 0u);
    EXPECT_GE(log_->count("user service manager not ready domain=user@4242"), 2u);
    EXPECT_TRUE(processes_->signalsSent().empty());

    control->set("ready - user:4242", FakeServiceJobControl::ok());
    log_->clear();
    seconds(4);
    EXPECT_EQ(log_->count("helper retained while desktop UI starts pid=501 age_ms="), 2u);
    request = true;
    seconds(3);
    EXPECT_EQ(processes_->signalsSent(), (std::vector<std::pair<int32_t, int>>{{501, SIGTERM}}));
    EXPECT_TRUE(log_->contains("action=signal-loginwindow-helper pid=501 trigger=ui-ready age_ms="));
    EXPECT_TRUE(log_->contains("result=0 errno=0"));
    EXPECT_EQ(log_->count("stage=BOOT:S06 desktop-handoff helper_pid=501 trigger=ui-ready"), 1u);

    // Another user logs in: the state is reset and a helper still there is signalled again.
    console = {"ben", 5000, 5000};
    seconds(1);
    EXPECT_EQ(processes_->signalsSent().size(), 2u);
    // A process that plays no login-window role is never signalled.
    helper = 777;
    console = loginWindow;
    seconds(1);
    console = user;
    seconds(3);
    EXPECT_EQ(processes_->signalsSent().size(), 2u);

    controller->handleTerminationSignal(2);
    EXPECT_TRUE(log_->contains("daemon exit signal=2"));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(BootServiceControllerTest, TheUSBLinkServiceIsRepairedWhenItIsNotLoaded) {
    // Loaded: one question per check, nothing logged.
    auto controller = make(configured());
    controller->start();
    EXPECT_THAT(control->takeCalls(), ElementsAre("loaded com.brenlow.kavro.usb-server system"));
    seconds(2);
    EXPECT_TRUE(control->takeCalls().empty());
    seconds(1);
    EXPECT_THAT(control->takeCalls(), ElementsAre("loaded com.brenlow.kavro.usb-server system"));

    // Not loaded and no definition: one ERROR per check.
    control->set("loaded com.brenlow.kavro.usb-server system", FakeServiceJobControl::failed(3, "inactive"));
    seconds(3);
    EXPECT_EQ(log_->count("root server plist missing path=" + root_.file("system/etc/systemd/system") +
                          "/com.brenlow.kavro.usb-server.service trigger=timer"),
              1u);
    // With its definition: reload, enable and restart, one WARN line with the outcomes.
    root_.write("system/etc/systemd/system/com.brenlow.kavro.usb-server.service", "[Service]\n");
    control->set("enable com.brenlow.kavro.usb-server system",
                 FakeServiceJobControl::failed(1, "Access denied"));
    control->takeCalls();
    seconds(3);
    EXPECT_THAT(control->takeCalls(),
                ElementsAre("loaded com.brenlow.kavro.usb-server system", "load - system",
                            "enable com.brenlow.kavro.usb-server system",
                            "restart com.brenlow.kavro.usb-server system"));
    EXPECT_TRUE(
        log_->contains("root server auto-repair trigger=timer bootstrap=1 enable=0 kickstart=1 "
                       "detail=Access denied"));
    controller->handleTerminationSignal(15);
}

TEST_F(BootServiceControllerTest, TheSupervisorAgentIsWrittenForTheUserAndLoadedOnceTheirManagerRuns) {
    auto controller = make(configured());
    controller->start();
    // Written at start as root, for the configured user, owned by them.
    struct stat entry {};
    ASSERT_EQ(::lstat(supervisorDefinition().c_str(), &entry), 0);
    EXPECT_EQ(entry.st_uid, configurationUID);
    EXPECT_EQ(entry.st_mode & 0777, 0644u);
    const auto text = readFile(supervisorDefinition());
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("ExecStart=" + bundle + "/bin/kavro --ui-supervisor\n"));
    EXPECT_TRUE(log_->contains(
        "user supervisor definition ready trigger=boot-service-start path=" + supervisorDefinition() +
        " uid=4242 executable=" + bundle + "/bin/kavro policy=RunAtLoad+PathState"));

    // Another user at the console: nothing is done for the supervisor.
    console = {"ben", 5000, 5000};
    control->takeCalls();
    seconds(3);
    for (const auto& call : control->takeCalls()) EXPECT_THAT(call, testing::Not(HasSubstr("user:")));

    // The configured user, their manager not running yet, then running without the job.
    control->set("ready - user:4242", FakeServiceJobControl::failed(3, "inactive"));
    control->set("loaded com.brenlow.kavro.uisupervisor.user user:4242", FakeServiceJobControl::failed(3));
    console = user;
    seconds(1);
    EXPECT_EQ(
        log_->count(
            "user service manager not ready domain=user@4242 trigger=timer action=defer-helper-retained"),
        1u);
    control->set("ready - user:4242", FakeServiceJobControl::ok());
    control->takeCalls();
    seconds(1);
    const auto calls = control->takeCalls();
    EXPECT_THAT(calls, testing::IsSupersetOf(
                           {"ready - user:4242", "loaded com.brenlow.kavro.uisupervisor.user user:4242",
                            "load - user:4242", "enable com.brenlow.kavro.uisupervisor.user user:4242",
                            "restart com.brenlow.kavro.uisupervisor.user user:4242"}));
    EXPECT_TRUE(log_->contains("supervisor auto-repair trigger=timer bootstrap=1 enable=1 kickstart=1"));

    // The user deletes the definition: within 2 s it is written again.
    ASSERT_TRUE(removeFile(supervisorDefinition()));
    seconds(2);
    EXPECT_TRUE(pathExists(supervisorDefinition()));
    EXPECT_TRUE(log_->contains("user supervisor definition ready trigger=missing-plist-retry"));
    controller->handleTerminationSignal(15);
}

TEST_F(BootServiceControllerTest, TheStartupMarkerIsRestoredAndAMissingExecutableIsReportedOnce) {
    const std::string marker = serverKeepAliveMarkerPath();
    EXPECT_FALSE(pathExists(marker));
    bundle = root_.file("opt/other");  // no executable there
    auto controller = make(configured());
    controller->start();
    EXPECT_TRUE(pathExists(marker));
    EXPECT_TRUE(log_->contains("stage=BOOT:S01A startup-marker-restored path=" + marker));
    EXPECT_EQ(log_->count("definition repair failed executable-not-ready path=" + bundle + "/kavro"), 1u);
    seconds(5);
    EXPECT_EQ(log_->count("definition repair failed executable-not-ready"), 1u);
    EXPECT_FALSE(pathExists(supervisorDefinition()));
    controller->handleTerminationSignal(15);
}

}  // namespace
}  // namespace kavro::test
