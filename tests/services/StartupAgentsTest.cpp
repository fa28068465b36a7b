// The two agents of start-up against a fake service manager (writing real
// unit files below a private system root) and fake service verbs: the user's
// supervisor agent (its files, the order of the verbs, its states, its
// removal) and the login-window system agent (the refusals before any
// administrator prompt, a valid definition left alone, the package's
// definition kept, and what a valid definition is).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "services/startup/LoginWindowSystemAgent.h"
#include "services/startup/UserUISupervisorAgent.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupFixture.h"
#include "support/fakes/FakeServiceJobControl.h"
#include "support/fakes/FakeServiceManager.h"

namespace kavro::test {
namespace {

using Status = platform::ServiceRegistrationStatus;
using testing::ElementsAre;
using testing::HasSubstr;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class StartupAgentsTest : public StartupTest {
  public:
    StartupAgentsTest() {
        bundle = Paths::system("/opt/kavro");
        root_.write("system/opt/kavro/bin/kavro", "#!/bin/sh\n");
        ::chmod((bundle + "/bin/kavro").c_str(), 0755);
        jobs->setSystemFolder(Paths::systemServiceDirectory());
        jobs->setDefinitionExecutable(bundle + "/bin/kavro");
    }
    UserUISupervisorAgent userAgent() {
        return UserUISupervisorAgent({jobs, control, [this] { return bundle; }});
    }
    LoginWindowSystemAgent loginAgent() {
        return LoginWindowSystemAgent({jobs, processes_, [](const std::string& path) {
                                           return startsWith(path, Paths::system("/opt") + "/");
                                       }});
    }
    StartupUserConfiguration configured() { return storedConfiguration(bundle, "20260825.5"); }
    std::string userFolder() const { return home_ + "/.config/systemd/user"; }
    std::string loginDefinition() const {
        return Paths::systemServiceDirectory() + "/com.brenlow.kavro.loginwindow.system.service";
    }
    void writeLoginDefinition(const std::string& text) {
        createDirectories(Paths::systemServiceDirectory());
        ASSERT_FALSE(writeFileAtomically(loginDefinition(), text));
    }
    std::string loginUnit(const std::string& executable, const std::string& extra = "") const {
        return "[Unit]\nDescription=Kavro login-window helper\nConditionPathExists=" +
               serverKeepAliveMarkerPath() + "\nX-KAVROSessionType=LoginWindow\n" + extra +
               "\n[Service]\nExecStart=" + executable +
               " --loginwindow-helper\nRestart=always\n\n[Install]\nWantedBy=multi-user.target\n";
    }

    std::shared_ptr<FakeServiceManager> jobs = std::make_shared<FakeServiceManager>();
    std::shared_ptr<FakeServiceJobControl> control = std::make_shared<FakeServiceJobControl>();
    std::string bundle;
};

TEST_F(StartupAgentsTest, TheSupervisorAgentIsWrittenLoadedAndStartedInTheUsersManager) {
    auto agent = userAgent();
    const auto configuration = configured();
    const std::string user = "user:" + std::to_string(configuration.uid);
    EXPECT_EQ(agent.status(configuration), Status::notRegistered);
    EXPECT_EQ(agent.install(configuration), std::nullopt);
    EXPECT_THAT(control->takeCalls(),
                ElementsAre("unload com.brenlow.kavro.uisupervisor.user " + user,
                            "enable com.brenlow.kavro.uisupervisor.user " + user, "load - " + user,
                            "start com.brenlow.kavro.uisupervisor.user " + user));
    const std::string service = userFolder() + "/com.brenlow.kavro.uisupervisor.user.service";
    EXPECT_TRUE(pathExists(service));
    EXPECT_TRUE(pathExists(userFolder() + "/com.brenlow.kavro.uisupervisor.user.path"));
    EXPECT_THAT(readFile(service).value_or(""),
                HasSubstr("ExecStart=" + bundle + "/bin/kavro --ui-supervisor\n"));
    EXPECT_TRUE(log_->contains("user LaunchAgent installed path=" + service + " executable=" + bundle +
                               "/bin/kavro uid=" + std::to_string(configuration.uid) +
                               " policy=RunAtLoad+Aqua"));
    EXPECT_EQ(agent.status(configuration), Status::enabled);
    EXPECT_EQ(agent.diagnosticSummary(configuration), "path=" + service + " exists=1 valid=1");

    // Valid, but not loaded in the user's manager.
    control->set("loaded com.brenlow.kavro.uisupervisor.user " + user,
                 FakeServiceJobControl::failed(3, "inactive"));
    EXPECT_EQ(agent.status(configuration), Status::notFound);
    // Written for another copy of the application.
    auto other = configuration;
    other.bundlePath = Paths::system("/opt/kavro-old");
    EXPECT_EQ(agent.status(other), Status::notFound);
    EXPECT_EQ(agent.status(std::nullopt), Status::notRegistered);
    EXPECT_EQ(agent.diagnosticSummary(std::nullopt), "configuration=missing");

    EXPECT_EQ(agent.remove(configuration), std::nullopt);
    EXPECT_FALSE(pathExists(service));
    EXPECT_EQ(agent.remove(configuration), std::nullopt);
    EXPECT_EQ(log_->count("user LaunchAgent removed path=" + service), 2u);
}

TEST_F(StartupAgentsTest, TheSupervisorAgentsFailures) {
    auto agent = userAgent();
    auto missing = configured();
    missing.bundlePath = Paths::system("/opt/nothing");
    EXPECT_EQ(agent.install(missing),
              "Kavro UI executable does not exist: " + *missing.bundlePath + "/kavro");
    EXPECT_FALSE(pathExists(userFolder()));

    const auto configuration = configured();
    control->set("load - user:" + std::to_string(configuration.uid),
                 FakeServiceJobControl::failed(1, "Failed"));
    const auto failure = agent.install(configuration);
    ASSERT_TRUE(failure);
    EXPECT_THAT(*failure, HasSubstr(" failed status=1 output=Failed"));
    // The file stays: the caller decides.
    EXPECT_TRUE(pathExists(userFolder() + "/com.brenlow.kavro.uisupervisor.user.service"));
}

TEST(ServiceControlFailure, TheToolsAnswersAsTexts) {
    platform::ServiceControlResult ok;
    ok.launched = true;
    ok.status = 0;
    ok.arguments = {"--user", "daemon-reload"};
    struct Case {
        std::string name;
        std::function<void(platform::ServiceControlResult&)> change;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"success", [](auto&) {}, std::nullopt},
        {"a status", [](auto& r) { r.status = 5, r.output = "Unit not found."; },
         "systemctl --user daemon-reload failed status=5 output=Unit not found."},
        {"a hang without a word", [](auto& r) { r.status = -1, r.timedOut = true; },
         "systemctl --user daemon-reload failed status=124 output=timeout after 1.5s"},
        {"a hang after a word", [](auto& r) { r.status = -1, r.timedOut = true, r.output = "waiting"; },
         "systemctl --user daemon-reload failed status=124 output=waiting | timeout"},
        {"no tool",
         [](auto& r) { r.launched = false, r.launchError = "/usr/bin/systemctl: No such file or directory"; },
         "/usr/bin/systemctl: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto result = ok;
        c.change(result);
        EXPECT_EQ(serviceControlFailure(result, 1.5), c.text) << c.name;
    }
}

TEST_F(StartupAgentsTest, TheLoginWindowAgentRefusesBeforeAnyPrompt) {
    auto agent = loginAgent();
    struct Case {
        std::string name;
        std::optional<std::string> bundlePath;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no registered copy", std::nullopt,
         "Installed LoginWindow agent is invalid: startup target must be inside /usr or /opt; configured=-"},
        {"a copy in a home", "/home/tester/kavro",
         "Installed LoginWindow agent is invalid: startup target must be inside /usr or /opt; "
         "configured=/home/tester/kavro"},
        {"the folder itself", Paths::system("/opt"),
         "Installed LoginWindow agent is invalid: startup target must be inside /usr or /opt; configured=" +
             Paths::system("/opt")},
        {"no executable there", Paths::system("/opt/empty"),
         "Kavro executable does not exist: " + Paths::system("/opt/empty") + "/kavro"},
    };
    for (const auto& c : cases) {
        auto configuration = configured();
        configuration.bundlePath = c.bundlePath;
        EXPECT_EQ(agent.install(configuration), c.text) << c.name;
    }
    EXPECT_TRUE(jobs->takeChanges().empty());
}

TEST_F(StartupAgentsTest, TheLoginWindowAgentIsInstalledByAnAdministratorUnlessAValidOneIsThere) {
    auto agent = loginAgent();
    const auto configuration = configured();
    EXPECT_EQ(agent.status(configuration), Status::notRegistered);
    EXPECT_EQ(agent.install(configuration), std::nullopt);
    EXPECT_THAT(jobs->takeChanges(), ElementsAre("register com.brenlow.kavro.loginwindow.system"));
    EXPECT_TRUE(log_->contains("system agent installed path=" + loginDefinition() + " executable=" + bundle +
                               "/bin/kavro session=LoginWindow reboot_required=0"));
    EXPECT_EQ(agent.status(configuration), Status::enabled);
    EXPECT_EQ(agent.status(std::nullopt), Status::notFound);
    EXPECT_EQ(agent.diagnosticSummary(configuration),
              "path=" + loginDefinition() + " exists=1 valid=1 expected_executable=" + bundle + "/bin/kavro");
    // Valid already: no prompt.
    EXPECT_EQ(agent.install(configuration), std::nullopt);
    EXPECT_TRUE(jobs->takeChanges().empty());
    EXPECT_TRUE(log_->contains("package-installed system agent already valid path=" + loginDefinition() +
                               " action=no-admin-prompt"));

    EXPECT_EQ(agent.remove(configuration), std::nullopt);
    EXPECT_THAT(jobs->takeChanges(), ElementsAre("unregister com.brenlow.kavro.loginwindow.system"));
    EXPECT_TRUE(log_->contains("system agent removed path=" + loginDefinition()));
    jobs->removeDefinitions("com.brenlow.kavro.loginwindow.system");
    EXPECT_EQ(agent.remove(configuration), std::nullopt);
    EXPECT_TRUE(log_->contains("system agent remove skipped status=not-installed"));

    // A refused authorization.
    jobs->setFailing("com.brenlow.kavro.loginwindow.system");
    EXPECT_EQ(agent.install(configuration), "Privileged command failed output=Access denied");
}

TEST_F(StartupAgentsTest, APackagesDefinitionStaysAndOnlyTheHelpersAreStopped) {
    writeLoginDefinition(loginUnit(bundle + "/bin/kavro", "X-KAVROInstallerManaged=yes"));
    processes_->addKavro(501, {"--loginwindow-helper"}, bundle + "/bin/kavro", 0);
    processes_->addKavro(502, {"--session-server"}, bundle + "/bin/kavro", 0);
    processes_->add({platform::ProcessInfo{503, 0, "/usr/bin/python3", {"python3", "--loginwindow-helper"}}});
    auto agent = loginAgent();
    EXPECT_TRUE(agent.isInstallerManaged(agent.definitionPath()));
    EXPECT_EQ(agent.remove(configured()), std::nullopt);
    EXPECT_EQ(processes_->signalsSent(), (std::vector<std::pair<int32_t, int>>{{501, SIGTERM}}));
    EXPECT_TRUE(pathExists(loginDefinition()));
    EXPECT_TRUE(jobs->takeChanges().empty());
    EXPECT_TRUE(log_->contains("package-installed system agent retained path=" + loginDefinition() +
                               " action=disable-by-config"));
}

TEST_F(StartupAgentsTest, WhatMakesALoginWindowDefinitionValid) {
    const std::string executable = bundle + "/bin/kavro";
    const std::string marker = serverKeepAliveMarkerPath();
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"ours", loginUnit(executable), true},
        {"more arguments",
         replaced(loginUnit(executable), "--loginwindow-helper", "--loginwindow-helper --verbose"), true},
        {"the session as one of several",
         replaced(loginUnit(executable), "=LoginWindow", "=Aqua LoginWindow"), true},
        {"kept alive always", replaced(loginUnit(executable), "ConditionPathExists=" + marker + "\n", ""),
         true},
        {"another executable", loginUnit("/opt/other/bin/kavro"), false},
        {"another role", replaced(loginUnit(executable), "--loginwindow-helper", "--ui-supervisor"), false},
        {"not started with the system", replaced(loginUnit(executable), "WantedBy=multi-user.target\n", ""),
         false},
        {"not kept alive", replaced(loginUnit(executable), "Restart=always\n", ""), false},
        {"kept alive by another file", replaced(loginUnit(executable), marker, "/tmp/other"), false},
        {"for user sessions", replaced(loginUnit(executable), "=LoginWindow", "=Aqua"), false},
        {"not a unit", "{\"Label\": 1}", false},
    };
    auto agent = loginAgent();
    for (const auto& c : cases) {
        writeLoginDefinition(c.text);
        EXPECT_EQ(agent.isInstalledDefinitionValid(agent.definitionPath(), executable), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace kavro::test
