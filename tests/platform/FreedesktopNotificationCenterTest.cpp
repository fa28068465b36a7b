// Desktop notifications against a private bus, with and without a stand-in
// notification service, through the quality notification of the application.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/linux/freedesktop/FreedesktopNotificationCenter.h"
#include "session/VideoQualityPersistence.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/fakes/FakeNotificationService.h"

namespace kavro::test {
namespace {

using platform::NotificationAuthorizationStatus;

NotificationAuthorizationStatus statusOf(platform::UserNotificationCenter& center) {
    std::promise<NotificationAuthorizationStatus> answer;
    center.getAuthorizationStatus([&](NotificationAuthorizationStatus status) { answer.set_value(status); });
    return answer.get_future().get();
}

std::optional<std::string> add(platform::UserNotificationCenter& center, const std::string& body) {
    std::promise<std::optional<std::string>> answer;
    center.add({"kavro.video.quality.X", "Kavro", body},
               [&](const std::optional<std::string>& error) { answer.set_value(error); });
    return answer.get_future().get();
}

// Waits for a line that contains the fragment (answers come from the center's own queue).
bool waitForLine(LogCapture& log, const std::string& fragment) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log.contains(fragment)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(FreedesktopNotificationCenterTest, AnsweringServiceAuthorisesAndReceivesTheNotification) {
    PrivateBus bus;
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeNotificationService service(bus.address());
    ASSERT_TRUE(service.isReady());
    auto center = std::make_shared<platform::FreedesktopNotificationCenter>(bus.address());
    EXPECT_EQ(statusOf(*center), NotificationAuthorizationStatus::authorized);

    LogCapture log(true);
    postVideoQualityNotification("超清模式已开启", center);
    const auto received = service.waitForNotifications(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].appName, "Kavro");
    // The service finds the application's icon and desktop entry (its name, its grouping) by them.
    EXPECT_EQ(received[0].appIcon, "kavro");
    EXPECT_EQ(received[0].desktopEntry, "com.brenlow.Kavro");
    EXPECT_EQ(received[0].summary, "Kavro");
    EXPECT_EQ(received[0].body, "超清模式已开启");
    EXPECT_EQ(received[0].identifier.rfind("kavro.video.quality.", 0), 0u);
    EXPECT_EQ(received[0].identifier.size(), std::string("kavro.video.quality.").size() + 36);
    center.reset();  // drains the queue
    EXPECT_TRUE(log.messages("UI][NOTIFICATION").empty());
}

TEST(FreedesktopNotificationCenterTest, WithoutAServiceNotificationsAreOnlyLogged) {
    PrivateBus bus;
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    platform::FreedesktopNotificationCenter center(bus.address(), 0.5);
    EXPECT_EQ(statusOf(center), NotificationAuthorizationStatus::denied);
    const auto error = add(center, "x");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("org.freedesktop.Notifications"), std::string::npos) << *error;

    platform::FreedesktopNotificationCenter unreachable("unix:path=/nonexistent/kavro-bus");
    EXPECT_EQ(statusOf(unreachable), NotificationAuthorizationStatus::denied);
    EXPECT_TRUE(add(unreachable, "x").has_value());

    LogCapture log(true);
    auto shared = std::make_shared<platform::FreedesktopNotificationCenter>(bus.address(), 0.5);
    postVideoQualityNotification("m", shared);
    EXPECT_TRUE(waitForLine(log, "notification skipped authorization=1"));
}

}  // namespace
}  // namespace kavro::test
