// The start-up service manager against a fake service manager and fake
// agents that write into one record of calls, in a private home and system
// root: which jobs enable, disable, the development pause and resume, and the
// default policy register, unregister, install and remove, and in what order.
#include <gtest/gtest.h>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "platform/UserDefaults.h"
#include "services/startup/SystemStartupServiceManager.h"
#include "startup/ProcessRole.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupDebugGuard.h"
#include "startup/StartupFixture.h"
#include "startup/StartupJobTable.h"
#include "support/fakes/FakeServiceManager.h"

namespace kavro::test {
namespace {

using Status = platform::ServiceRegistrationStatus;
using Calls = std::vector<std::string>;

constexpr const char* boot = "com.brenlow.kavro.bootservice";
constexpr const char* usb = "com.brenlow.kavro.usb-server";
constexpr const char* session = "com.brenlow.kavro.session-server";
constexpr const char* legacyAgent = "com.brenlow.kavro.uisupervisor";
constexpr const char* legacyLogin = "com.brenlow.kavro.loginwindow";

// Installed once asked to, unless it fails; valid only for the record it was installed for.
class FakeAgent final : public StartupAgent {
  public:
    FakeAgent(std::string name, std::shared_ptr<FakeServiceManager> record)
        : name_(std::move(name)), record_(std::move(record)) {}
    Status status(const OptionalStartupConfiguration& configuration) override {
        if (!installedFor_) return Status::notRegistered;
        return configuration && configuration->bundlePath == installedFor_->bundlePath ? Status::enabled
                                                                                       : Status::notFound;
    }
    std::optional<std::string> install(const StartupUserConfiguration& configuration) override {
        record_->note("install " + name_);
        if (failInstall) return "Privileged command failed status=126 output=dismissed";
        installedFor_ = configuration;
        return std::nullopt;
    }
    std::optional<std::string> remove(const OptionalStartupConfiguration&) override {
        record_->note("remove " + name_);
        installedFor_.reset();
        return std::nullopt;
    }
    std::string diagnosticSummary(const OptionalStartupConfiguration&) override {
        return "path=/" + name_ + " exists=" + std::string(installedFor_ ? "1" : "0");
    }
    bool failInstall = false;

  private:
    std::string name_;
    std::shared_ptr<FakeServiceManager> record_;
    std::optional<StartupUserConfiguration> installedFor_;
};

class StartupServiceManagerTest : public StartupTest {
  protected:
    StartupServiceManagerTest() {
        StartupServiceDependencies d;
        d.serviceManager = jobs;
        d.userUISupervisorAgent = userAgent;
        d.loginWindowSystemAgent = loginAgent;
        d.isDevelopmentBundle = [this] { return development; };
        d.ownBundlePath = [this] { return bundle; };
        d.diskEncryptionStatusOutput = [] { return std::string("status=0 output=Disk encryption is Off."); };
        d.userDefaults = [this] { return platform::UserDefaults(root_.file("defaults.json")); };
        d.isWaitingForApproval = [this] { return waitingForApproval; };
        manager = std::make_unique<SystemStartupServiceManager>(d);
        // What the service job does as root once an administrator approved.
        jobs->setMarkerJob([](bool enabled) {
            const KeepAliveMarkerResult result = setServerKeepAliveMarker(enabled);
            return platform::ServiceOperationResult{result.success, result.success ? "" : result.detail};
        });
    }
    // What changed, in order: registrations and agent steps (status reads left out).
    Calls changes() { return jobs->takeChanges(); }
    void enable() {
        std::lock_guard lock(manager->operationLock());
        manager->enableStartupServices();
    }
    void disable() {
        std::lock_guard lock(manager->operationLock());
        manager->disableStartupServices();
    }
    OptionalStartupConfiguration stored() const { return readStartupConfiguration(home_); }
    bool markerExists() const { return pathExists(serverKeepAliveMarkerPath()); }
    std::optional<Json> preference() {
        return platform::UserDefaults(root_.file("defaults.json")).value(explicitStartupPreferenceKey);
    }

    std::shared_ptr<FakeServiceManager> jobs = std::make_shared<FakeServiceManager>();
    std::shared_ptr<FakeAgent> userAgent = std::make_shared<FakeAgent>("user-ui-supervisor", jobs);
    std::shared_ptr<FakeAgent> loginAgent = std::make_shared<FakeAgent>("loginwindow-system", jobs);
    bool development = false;
    bool waitingForApproval = false;
    std::string bundle = "/opt/kavro";
    std::unique_ptr<SystemStartupServiceManager> manager;
};

TEST_F(StartupServiceManagerTest, FirstEnableRegistersAndInstallsEverythingAndVerifies) {
    enable();
    EXPECT_EQ(changes(), (Calls{"remove user-ui-supervisor", "register " + std::string(usb),
                                "register " + std::string(boot), "install loginwindow-system",
                                "install user-ui-supervisor"}));
    ASSERT_TRUE(stored());
    EXPECT_TRUE(stored()->enabled);
    EXPECT_EQ(stored()->bundlePath, std::optional<std::string>("/opt/kavro"));
    EXPECT_TRUE(markerExists());
    EXPECT_EQ(jobs->takeMarkerSwitches(), Calls{"on"}) << "through the service job";
    EXPECT_TRUE(log_->contains("persistent marker synchronized enabled=1 detail=marker written"));
    EXPECT_TRUE(
        log_->contains("explicit enable target path changed old_path=- new_path=/opt/kavro old_version=- "
                       "new_version=20260825.5 action=unregister-before-register"));
    EXPECT_TRUE(log_->contains(
        "[INFO] [STARTUP][PREBOOT] [bg] Disk encryption status=0 output=Disk encryption is Off."));
    EXPECT_TRUE(log_->contains("usb-server register requested status=enabled"));
    EXPECT_TRUE(
        log_->contains("enable result daemon=enabled loginwindow=enabled agent=enabled usb_server=enabled "
                       "session_server=not-registered approval=0"));
    EXPECT_FALSE(log_->contains("enable verification failed"));
    const StartupServiceStatus status = manager->startupStatus();
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.sessionServer, Status::notRegistered);

    // Again with nothing changed: no target line, nothing unregistered, registered jobs skipped.
    log_->clear();
    enable();
    EXPECT_EQ(changes(), (Calls{"install loginwindow-system", "install user-ui-supervisor"}));
    EXPECT_TRUE(jobs->takeMarkerSwitches().empty()) << "no administrator asked for a marker in place";
    EXPECT_FALSE(log_->contains("target path changed"));
    EXPECT_FALSE(log_->contains("same-bundle version update"));
    EXPECT_TRUE(log_->contains("[INFO] [STARTUP][REGISTER] [bg] daemon register skipped status=enabled"));
}

TEST_F(StartupServiceManagerTest, AnotherCopyIsUnregisteredBeforeRegisteringAndAnUpdateKeepsTheJobs) {
    ASSERT_FALSE(writeStartupUserConfiguration(storedConfiguration("/opt/old-kavro", "20250101.1")));
    for (const char* label : {boot, session, legacyAgent}) jobs->setStatus(label, Status::enabled);
    enable();
    EXPECT_EQ(changes(), (Calls{"remove user-ui-supervisor", "unregister " + std::string(legacyAgent),
                                "unregister " + std::string(session), "unregister " + std::string(boot),
                                "register " + std::string(usb), "register " + std::string(boot),
                                "install loginwindow-system", "install user-ui-supervisor"}));
    EXPECT_TRUE(log_->contains("old_path=/opt/old-kavro new_path=/opt/kavro old_version=20250101.1"));

    log_->clear();
    ASSERT_FALSE(writeStartupUserConfiguration(storedConfiguration("/opt/kavro", "20250101.1")));
    enable();
    EXPECT_TRUE(log_->contains(
        "same-bundle version update old=20250101.1 new=20260825.5 action=keep-registered-jobs"));
    EXPECT_EQ(changes(), (Calls{"install loginwindow-system", "install user-ui-supervisor"}));
}

TEST_F(StartupServiceManagerTest, RefusalsAndAFailedVerificationRollBackTheRecordAndTheUserAgent) {
    development = true;
    enable();
    EXPECT_TRUE(changes().empty());
    EXPECT_FALSE(stored());
    EXPECT_TRUE(
        log_->contains("enable rejected reason=Debug/development bundle; use a Release build for startup "
                       "registration"));

    development = false;
    bundle = home_ + "/Downloads/kavro";
    enable();
    EXPECT_TRUE(changes().empty());
    EXPECT_FALSE(stored());
    EXPECT_TRUE(log_->contains(
        "[ERROR] [STARTUP][LOCATION] [bg] enable rejected reason=Kavro must be installed under "
        "/usr or /opt before startup services can be registered; current_path=" +
        home_ + "/Downloads/kavro action=do-not-persist-unstable-path"));

    bundle = "/opt/kavro";
    loginAgent->failInstall = true;
    enable();
    EXPECT_TRUE(
        log_->contains("[ERROR] [STARTUP][LOGINWINDOW_INSTALL] [bg] system agent install failed "
                       "error=Privileged command failed status=126 output=dismissed"));
    EXPECT_TRUE(log_->contains("enable verification failed action=rollback-config-and-uncheck-menu"));
    ASSERT_TRUE(stored());
    EXPECT_FALSE(stored()->enabled);
    // The switch shows off, so the agent that would start the application at login goes with the
    // record; the marker and the machine's registrations stay.
    const Calls steps = changes();
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(Calls(steps.end() - 2, steps.end()),
              (Calls{"install user-ui-supervisor", "remove user-ui-supervisor"}));
    EXPECT_EQ(userAgent->status(stored()), Status::notRegistered);
    EXPECT_TRUE(markerExists());
    EXPECT_EQ(jobs->state(boot), Status::enabled);
    EXPECT_FALSE(manager->startupStatus().enabled);

    // The administrator refuses the marker: start-up is not in place, and the record goes back.
    loginAgent->failInstall = false;
    setServerKeepAliveMarker(false);
    jobs->setMarkerJob([](bool) {
        return platform::ServiceOperationResult{false, "administrator authorization refused"};
    });
    log_->clear();
    enable();
    EXPECT_TRUE(
        log_->contains("[ERROR] [STARTUP][POLICY] [bg] persistent marker synchronize failed enabled=1 "
                       "detail=administrator authorization refused"));
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(log_->contains("enable verification failed action=rollback-config-and-uncheck-menu"));
    EXPECT_FALSE(stored()->enabled);
}

// After the person said no to the administrator's prompt, the machine's jobs that are not registered
// wait for their approval; a later registration still tries (the prompt gate decides whether it asks).
TEST_F(StartupServiceManagerTest, AnUnapprovedPromptLeavesTheMachinesJobsWaitingForApproval) {
    jobs->setNeedsAdministrator(true);
    EXPECT_EQ(manager->startupStatus().usbServer, Status::notRegistered);
    waitingForApproval = true;
    const StartupServiceStatus waiting = manager->startupStatus();
    EXPECT_EQ(waiting.usbServer, Status::requiresApproval);
    EXPECT_EQ(waiting.daemon, Status::requiresApproval);
    // A user's own agent needs nobody's approval; the switch is not shown as on.
    EXPECT_EQ(waiting.agent, Status::notRegistered);
    EXPECT_FALSE(waiting.enabled || waiting.requiresApproval);
    changes();
    manager->registerUSBServer();
    EXPECT_EQ(changes(), Calls{"register " + std::string(usb)});
    EXPECT_EQ(manager->startupStatus().usbServer, Status::enabled);
}

TEST_F(StartupServiceManagerTest, DisableTakesEverythingButTheUSBServiceAway) {
    enable();
    jobs->setStatus(session, Status::enabled);
    changes();
    disable();
    EXPECT_EQ(changes(), (Calls{"remove user-ui-supervisor", "unregister " + std::string(session),
                                "remove loginwindow-system", "unregister " + std::string(boot)}));
    EXPECT_EQ(jobs->state(usb), Status::enabled);
    ASSERT_TRUE(stored());
    EXPECT_FALSE(stored()->enabled);
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(jobs->takeMarkerSwitches(), (Calls{"on", "off"})) << "through the service job";
    EXPECT_TRUE(log_->contains("persistent marker synchronized enabled=0 detail=marker removed"));
    EXPECT_TRUE(
        log_->contains("disable result daemon=not-registered loginwindow=not-registered "
                       "agent=not-registered usb_server=enabled session_server=not-registered "
                       "(servers kept registered for UI on-demand use)"));
    EXPECT_FALSE(manager->startupStatus().enabled);

    // A missing marker is removed all the same; a package's boot service is left alone.
    log_->clear();
    jobs->setPackageInstalled(boot);
    jobs->setStatus(boot, Status::enabled);
    disable();
    EXPECT_TRUE(log_->contains("persistent marker synchronized enabled=0 detail=marker removed"));
    EXPECT_TRUE(jobs->takeMarkerSwitches().empty())
        << "no administrator asked for a marker that is not there";
    EXPECT_TRUE(log_->contains("daemon package-installed service retained action=disable-by-policy"));
    EXPECT_EQ(jobs->state(boot), Status::enabled);
}

TEST_F(StartupServiceManagerTest, PauseAndResumeTheRegisteredJobs) {
    enable();
    changes();
    manager->pauseRegisteredJobsForDevelopment();
    EXPECT_EQ(changes(), (Calls{"remove user-ui-supervisor", "unregister " + std::string(boot)}));
    EXPECT_TRUE(
        log_->contains("development pause complete daemon=not-registered loginwindow=enabled "
                       "agent=not-registered"));
    // Start-up stays enabled in the record; the marker and the USB service stay.
    EXPECT_TRUE(stored()->enabled);
    EXPECT_TRUE(markerExists());
    EXPECT_EQ(jobs->state(usb), Status::enabled);

    manager->resumeRegisteredJobsAfterDevelopmentPause();
    EXPECT_EQ(changes(), (Calls{"register " + std::string(boot), "install user-ui-supervisor"}));
    EXPECT_TRUE(log_->contains("resume uses existing system agent path=/loginwindow-system exists=1"));
    EXPECT_TRUE(manager->startupStatus().enabled);

    // Skipped: in a development launch, from another copy, and with start-up off.
    struct Case {
        std::function<void()> arrange;
        std::string line;
    };
    const Case skips[] = {
        {[&] { development = true; }, "service resume skipped reason=development-or-disabled"},
        {[&] { bundle = "/opt/other"; },
         "service resume skipped reason=registration-path-mismatch configured_path=/opt/kavro "
         "current_path=/opt/other configured_version=20260825.5 current_version=20260825.5"},
        {[&] { ::unlink((startupFolder() + "/boot-config.json").c_str()); },
         "service resume skipped reason=development-or-disabled"},
    };
    for (const auto& skip : skips) {
        development = false;
        bundle = "/opt/kavro";
        skip.arrange();
        log_->clear();
        manager->resumeRegisteredJobsAfterDevelopmentPause();
        EXPECT_TRUE(changes().empty()) << skip.line;
        EXPECT_TRUE(log_->contains(skip.line)) << skip.line;
    }
}

TEST_F(StartupServiceManagerTest, TheDefaultPolicyForEachStoredPreference) {
    struct Case {
        const char* name;
        std::optional<bool> preference;
        bool startupInPlace;
        bool markerDeleted;
        bool enables;
        const char* line;
        bool preferenceAfter;
    };
    const Case cases[] = {
        {"never chosen", std::nullopt, false, false, true,
         "no explicit user choice action=enable-startup-by-default", true},
        {"never chosen, in place", std::nullopt, true, false, false,
         "default enable already active approval=0", true},
        {"chose off", false, true, false, false, nullptr, false},
        {"chose on, marker gone", true, true, true, true,
         "explicit startup enabled but essential jobs are incomplete action=repair-registration", true},
        {"chose on, record missing", true, false, false, false, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(root_.file("defaults.json").c_str());
        ::unlink((startupFolder() + "/boot-config.json").c_str());
        if (c.startupInPlace) enable();
        if (c.markerDeleted) setServerKeepAliveMarker(false);
        if (c.preference) manager->recordExplicitPreference(*c.preference);
        changes();
        log_->clear();
        const StartupServiceStatus status = manager->applyDefaultStartupPolicy();
        const Calls steps = changes();
        EXPECT_EQ(!steps.empty(), c.enables);
        if (c.line) {
            EXPECT_TRUE(log_->contains(c.line));
        }
        EXPECT_EQ(status, manager->startupStatus());
        EXPECT_EQ(manager->launchAtLoginPreference(), c.preferenceAfter);
        // The default never records a choice.
        EXPECT_EQ(preference().has_value(), c.preference.has_value());
    }

    // Outside the installation folders nothing happens.
    bundle = "/tmp/kavro";
    ::unlink(root_.file("defaults.json").c_str());
    log_->clear();
    manager->applyDefaultStartupPolicy();
    EXPECT_TRUE(changes().empty());
    EXPECT_TRUE(
        log_->contains("default registration deferred reason=Kavro must be installed under /usr or /opt "
                       "before startup services can be registered; current_path=/tmp/kavro "
                       "action=install-under-/usr-or-/opt"));
    // No choice and a disabled record: the preference follows the record.
    ASSERT_FALSE(writeStartupUserConfiguration(storedConfiguration("/opt/kavro", "20260825.5")));
    auto disabled = *stored();
    disabled.enabled = false;
    ASSERT_FALSE(writeStartupUserConfiguration(disabled));
    EXPECT_FALSE(manager->launchAtLoginPreference());
}

TEST_F(StartupServiceManagerTest, RegistrationPrimitivesAndThePackageException) {
    // A package's USB service: never registered or unregistered, counted as enabled.
    jobs->setPackageInstalled(usb);
    manager->registerUSBServer();
    manager->registerJob(findStartupJob(usb).value(), "usb-server");
    manager->unregisterJob(findStartupJob(usb).value(), "usb-server");
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(log_->count("usb-server-on-demand package-installed service present "
                          "action=skip-service-manager-register"),
              1u);
    EXPECT_TRUE(log_->contains("usb-server package-installed service retained action=disable-by-policy"));
    EXPECT_EQ(manager->startupStatus().usbServer, Status::enabled);

    // No manager to ask: the expected definition is named, and the register is still tried.
    jobs->setStatus(session, Status::notFound);
    manager->registerJob(findStartupJob(session).value(), "session-server-on-demand");
    EXPECT_TRUE(
        log_->contains("session-server-on-demand embedded definition not found "
                       "expected=/etc/systemd/system/com.brenlow.kavro.session-server.service"));
    manager->registerJob(findStartupJob(legacyLogin).value(), "legacy-loginwindow");
    EXPECT_TRUE(log_->contains("legacy-loginwindow register requested status=enabled"));
    EXPECT_EQ(changes(), (Calls{"register " + std::string(session), "register " + std::string(legacyLogin)}));
    jobs->setStatus(legacyLogin, Status::notFound);
    jobs->setStatus(boot, Status::requiresApproval);
    manager->registerJob(findStartupJob(boot).value(), "daemon");
    manager->unregisterJob(findStartupJob(legacyLogin).value(), "legacy-loginwindow");
    EXPECT_TRUE(changes().empty());
    EXPECT_TRUE(log_->contains("daemon register skipped status=requires-approval"));
    EXPECT_TRUE(log_->contains("legacy-loginwindow unregister skipped status=not-found"));
    jobs->setFailing(boot);
    jobs->setStatus(boot, Status::enabled);
    manager->unregisterJob(findStartupJob(boot).value(), "daemon");
    EXPECT_TRUE(
        log_->contains("[ERROR] [STARTUP][REGISTER] [bg] daemon unregister failed status=enabled "
                       "error=Access denied"));

    // A development launch neither registers the USB service nor unregisters the session server.
    development = true;
    jobs->setStatus(session, Status::enabled);
    changes();
    manager->registerUSBServer();
    manager->unregisterSessionServerAgent();
    EXPECT_TRUE(changes().empty());
    EXPECT_TRUE(log_->contains("USB Server registration skipped for development bundle"));
    development = false;
    manager->unregisterSessionServerAgent();
    EXPECT_EQ(changes(), (Calls{"unregister " + std::string(session)}));
    EXPECT_TRUE(log_->contains("session-server-desktop-disabled unregistered"));
}

TEST(StartupInstallationFolders, InstalledCopiesOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"/usr", true},
        {"/usr/local", true},
        {"/opt/kavro", true},
        {"/opt", false},
        {"/optional/kavro", false},
        {"/home/ana/kavro", false},
        {"/usr/../home/x", false},
        {"/tmp/kavro", false},
    };
    for (const auto& [path, inside] : cases) EXPECT_EQ(isInsideInstallationFolders(path), inside) << path;
    // Reached through a link, the link's target decides.
    TemporaryDirectory links;
    ASSERT_EQ(::symlink("/usr/lib", links.file("installed").c_str()), 0);
    ASSERT_EQ(::symlink("/tmp", links.file("elsewhere").c_str()), 0);
    EXPECT_TRUE(isInsideInstallationFolders(links.file("installed")));
    EXPECT_FALSE(isInsideInstallationFolders(links.file("elsewhere")));
}

}  // namespace
}  // namespace kavro::test
