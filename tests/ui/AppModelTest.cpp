// The settings model: the stored language, the render mode that always starts
// at "stretch-fill", the launch-at-login and cold-boot requests against a fake
// start-up service manager, and the user's quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "startup/StartupMarkers.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeStartupServices.h"
#include "ui/AppModel.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class AppModelTest : public testing::Test {
  protected:
    std::shared_ptr<AppModel> make() {
        AppModelDependencies dependencies;
        dependencies.startupServices = services;
        dependencies.userDefaults = defaults;
        dependencies.showAlert = [this](const AlertRequest& alert) {
            alerts.push_back(alert);
            return alertAnswer;
        };
        dependencies.requestTermination = [this] { ++terminationRequests; };
        // The start-up jobs run when the test runs the main executor.
        dependencies.startupJobs = StartupJobQueue::create(main.shared(), main.shared());
        dependencies.notify = [this](const std::string& title, const std::string& body) {
            notifications.push_back(title + ": " + body);
        };
        return std::make_shared<AppModel>(std::move(dependencies));
    }

    TemporaryDirectory home;
    ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    ScopedManualMainExecutor main;
    LogCapture log{true};
    std::vector<std::string> notifications;
    std::shared_ptr<FakeStartupServices> services = std::make_shared<FakeStartupServices>();
    std::shared_ptr<platform::UserDefaults> defaults =
        std::make_shared<platform::UserDefaults>(home.path() + "/defaults.json");
    std::vector<AlertRequest> alerts;
    int alertAnswer = 0;
    int terminationRequests = 0;
};

TEST_F(AppModelTest, LanguageStartsChineseAndEveryAssignmentIsStored) {
    struct Case {
        std::optional<Json> stored;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, true}, {Json(false), false}, {Json(true), true}}) {
        if (c.stored) {
            defaults->setValue(useChineseDefaultsKey, *c.stored);
        } else {
            defaults->remove(useChineseDefaultsKey);
        }
        auto model = make();
        EXPECT_EQ(model->useChinese.get(), c.expected);
        // The value read at creation is not written back.
        EXPECT_EQ(defaults->value(useChineseDefaultsKey), c.stored);
        model->useChinese.set(c.expected);  // also an unchanged value is stored
        EXPECT_EQ(defaults->value(useChineseDefaultsKey), Json(c.expected));
        model->useChinese.set(!c.expected);
        EXPECT_EQ(make()->useChinese.get(), !c.expected);
    }
}

TEST_F(AppModelTest, RenderModeStartsAtStretchFillAndOnlyAChangeIsLogged) {
    defaults->setString(renderModeDefaultsKey, "stretch-nearest");
    auto model = make();
    EXPECT_EQ(model->videoRenderMode.get(), VideoRenderMode::stretchFill);
    EXPECT_FALSE(defaults->value(renderModeDefaultsKey));

    int assignments = 0;
    auto subscription = model->videoRenderMode.subscribe([&](const VideoRenderMode&) { ++assignments; });
    log.clear();
    model->selectVideoRenderMode(VideoRenderMode::stretchFill);
    EXPECT_EQ(assignments, 0);
    EXPECT_TRUE(log.messages("UI][VIDEO_MODE_TEST").empty());
    model->selectVideoRenderMode(VideoRenderMode::stretchLanczosClean);
    EXPECT_EQ(assignments, 1);
    EXPECT_EQ(model->videoRenderMode.get(), VideoRenderMode::stretchLanczosClean);
    EXPECT_THAT(log.messages("UI][VIDEO_MODE_TEST", "INFO"),
                ElementsAre("mode=stretch-lanczos-clean title=" +
                            std::string(menuTitle(VideoRenderMode::stretchLanczosClean)) +
                            " action=temporary-render-comparison"));
    // Nothing of it is stored for the next launch.
    EXPECT_FALSE(defaults->value(renderModeDefaultsKey));

    model->toggleStateView();
    model->toggleStateView();
    EXPECT_THAT(log.messages("UI][STATE_VIEW"), ElementsAre("embedded visible=1", "embedded visible=0"));
}

TEST_F(AppModelTest, LaunchAtLoginRequests) {
    struct Case {
        std::string name;
        bool enable;
        std::optional<std::string> locationError;
        StartupServiceStatus afterEnable;
        bool expectedLaunchAtLogin;
        std::vector<std::string> expectedCalls;
        std::string expectedLine;  // level, a blank, the message of a "STARTUP][UI" line
        std::vector<std::string> expectedNotifications = {};
    };
    // Everything in place but the session server, which the desktop keeps unregistered.
    const StartupServiceStatus active = FakeStartupServices().afterEnable;
    const StartupServiceStatus pending{false, true, platform::ServiceRegistrationStatus::requiresApproval};
    const std::vector<Case> cases = {
        {"enabled", true, std::nullopt, active, true, {"record 1", "enable", "status"}, ""},
        {"pending approval",
         true,
         std::nullopt,
         pending,
         true,
         {"record 1", "enable", "status"},
         "WARN menu enable pending system approval action=keep-checked"},
        {"inactive",
         true,
         std::nullopt,
         StartupServiceStatus{},
         false,
         {"record 1", "enable", "status"},
         "ERROR menu enable did not become active approval=0 action=leave-unchecked",
         {"Kavro: 开机启动未开启：后台服务未能全部就绪，详情见日志。"}},
        {"outside the install location",
         true,
         "bundle is in Downloads",
         active,
         false,
         {"record 1", "status"},
         "ERROR menu enable rejected reason=bundle is in Downloads action=show-install-location-alert"},
        {"disabled", false, std::nullopt, active, false, {"record 0", "disable", "status"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services->calls.clear();
        services->status = {};
        services->locationError = c.locationError;
        services->afterEnable = c.afterEnable;
        alerts.clear();
        notifications.clear();
        auto model = make();
        log.clear();
        model->handleLaunchAtLoginMenuRequest(c.enable);
        // Nothing of it runs on the caller's thread.
        EXPECT_TRUE(services->calls.empty());
        main->runPending();
        EXPECT_EQ(services->calls, c.expectedCalls);
        EXPECT_EQ(notifications, c.expectedNotifications);
        EXPECT_EQ(model->launchAtLogin.get(), c.expectedLaunchAtLogin);
        EXPECT_EQ(model->launchAtLoginRequiresApproval.get(),
                  c.afterEnable.requiresApproval && c.enable && !c.locationError);
        if (!c.expectedLine.empty()) {
            const auto blank = c.expectedLine.find(' ');
            EXPECT_THAT(log.messages("STARTUP][UI", c.expectedLine.substr(0, blank)),
                        testing::Contains(c.expectedLine.substr(blank + 1)));
        }
        EXPECT_FALSE(log.messages("STARTUP][STATUS").empty());
        ASSERT_EQ(alerts.size(), c.locationError ? 1u : 0u);
        if (c.locationError) {
            EXPECT_EQ(alerts[0].message, "请先将 Kavro 安装到 /usr");
            EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"确定"});
        }
    }
}

// What kept the switch's change from being made reaches the person as a notification, in their language.
TEST_F(AppModelTest, TheSwitchSaysWhyAnAdministratorsStepWasNotMade) {
    using platform::AdministratorFailure;
    struct Case {
        bool enable;
        bool chinese;
        AdministratorFailure failure;
        std::string notification;
    };
    const std::vector<Case> cases = {
        {true, true, AdministratorFailure::noAgent,
         "Kavro: 开机启动未开启：无法请求管理员授权：桌面没有运行 polkit 认证代理。"},
        {true, false, AdministratorFailure::toolMissing,
         "Kavro: Start-up was not turned on: Kavro cannot ask for an administrator: pkexec is not installed "
         "(install the pkexec package)."},
        {true, false, AdministratorFailure::dismissed,
         "Kavro: Start-up was not turned on: an administrator did not approve it."},
        {false, true, AdministratorFailure::refused, "Kavro: 开机启动未完全关闭：管理员没有授权。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notification);
        notifications.clear();
        services->afterEnable = {};
        auto model = make();
        model->useChinese.set(c.chinese);
        // A step of the change asked for an administrator, as the prompt gate reports it.
        services->duringChange = [jobs = model->startupJobs(), failure = c.failure] {
            jobs->noteAdministratorStep({false, "pkexec said no", failure});
        };
        model->handleLaunchAtLoginMenuRequest(c.enable);
        main->runPending();
        EXPECT_EQ(notifications, std::vector<std::string>{c.notification});
        EXPECT_FALSE(model->launchAtLogin.get());
    }
}

TEST_F(AppModelTest, ColdBootRemoteExplainsTheDiskEncryptionOnlyWhenItWouldChange) {
    struct Case {
        DiskEncryptionState encryption;
        bool request;
        bool chinese;
        int answer;
        std::string expectedMessage;  // empty: no alert
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {DiskEncryptionState::off, true, true, 0, "", false},
        {DiskEncryptionState::unknown, true, true, 0, "开启冷启动远程需要系统盘不加密", true},
        {DiskEncryptionState::on, true, false, 1,
         "Cold-boot remote access requires an unencrypted system disk", false},
        {DiskEncryptionState::off, false, false, 0, "You can encrypt the system disk again", true},
        {DiskEncryptionState::on, false, false, 0, "", false},
    };
    for (const auto& c : cases) {
        services->encryption = c.encryption;
        alerts.clear();
        alertAnswer = c.answer;
        auto model = make();
        model->useChinese.set(c.chinese);
        EXPECT_EQ(model->coldBootRemoteEnabled.get(), c.encryption == DiskEncryptionState::off);
        log.clear();
        model->handleColdBootRemoteMenuRequest(c.request);
        EXPECT_EQ(alerts.empty() ? "" : alerts[0].message, c.expectedMessage);
        EXPECT_EQ(log.messages("STARTUP][COLD_BOOT")[0],
                  std::string("status enabled=") + (c.encryption == DiskEncryptionState::off ? "1" : "0") +
                      " filevault=status=0 output=Disk encryption is Off.");
        EXPECT_EQ(log.messages("STARTUP][COLD_BOOT").size(), c.confirmed ? 2u : 1u);
        if (c.confirmed) {
            EXPECT_THAT(log.messages("STARTUP][COLD_BOOT").back(),
                        HasSubstr("action=open-filevault-settings"));
        }
        if (!alerts.empty()) {
            EXPECT_EQ(alerts[0].buttons.size(), 2u);
        }
    }
}

TEST_F(AppModelTest, QuitWritesTheMarkerFlushesAndAsksToTerminate) {
    auto model = make();
    model->requestApplicationQuit();
    EXPECT_EQ(terminationRequests, 1);
    EXPECT_TRUE(hasUserQuitMarkerForCurrentBoot(std::nullopt));
    EXPECT_THAT(log.messages("STARTUP][UI", "INFO"), testing::Contains("user requested application quit"));
}

}  // namespace
}  // namespace kavro::test
