#include <gtest/gtest.h>

#include <regex>

#include "platform/UserDefaults.h"
#include "session/VideoQualityPersistence.h"
#include "support/LogCapture.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeUserNotificationCenter.h"

namespace kavro::test {
namespace {

using platform::NotificationAuthorizationStatus;

TEST(VideoQualityPersistenceTest, StoresTheModeAsZeroOrOneForTheNextStart) {
    TemporaryDirectory home;
    ScopedEnvironment homeVariable("HOME", home.path().c_str());
    ASSERT_TRUE(storeVideoQualityMode(VideoQualityMode::ultra));
    // Another process of the same user (a later start) reads it from the file.
    EXPECT_EQ(platform::UserDefaults::standard().value("kavro.video.qualityMode"), Json(1));
    ASSERT_TRUE(storeVideoQualityMode(VideoQualityMode::standard));
    EXPECT_EQ(platform::UserDefaults::standard().value("kavro.video.qualityMode"), Json(0));
}

TEST(VideoQualityPersistenceTest, NotificationFollowsTheAuthorization) {
    struct Case {
        const char* name;
        NotificationAuthorizationStatus status;
        bool grantOnRequest;
        std::optional<std::string> authorizationError;
        std::optional<std::string> deliveryError;
        bool delivered;
        std::vector<std::string> lines;  // "LEVEL message" under UI][NOTIFICATION
    };
    const Case cases[] = {
        {"authorised", NotificationAuthorizationStatus::authorized, false, {}, {}, true, {}},
        {"provisional", NotificationAuthorizationStatus::provisional, false, {}, {}, true, {}},
        {"authorised, delivery fails",
         NotificationAuthorizationStatus::authorized,
         false,
         {},
         "service went away",
         true,
         {"WARN delivery failed error=service went away"}},
        {"never asked, granted", NotificationAuthorizationStatus::notDetermined, true, {}, {}, true, {}},
        {"never asked, granted, delivery fails",
         NotificationAuthorizationStatus::notDetermined,
         true,
         {},
         "timed out",
         true,
         {"WARN delivery failed after authorization error=timed out"}},
        {"never asked, refused",
         NotificationAuthorizationStatus::notDetermined,
         false,
         {},
         {},
         false,
         {"INFO authorization denied by user"}},
        {"never asked, asking fails",
         NotificationAuthorizationStatus::notDetermined,
         false,
         "no service",
         {},
         false,
         {"WARN authorization failed error=no service"}},
        {"denied",
         NotificationAuthorizationStatus::denied,
         true,
         {},
         {},
         false,
         {"INFO notification skipped authorization=1"}},
        {"ephemeral",
         NotificationAuthorizationStatus::ephemeral,
         true,
         {},
         {},
         false,
         {"INFO notification skipped authorization=4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(true);
        auto center = std::make_shared<FakeUserNotificationCenter>();
        center->status = c.status;
        center->grantOnRequest = c.grantOnRequest;
        center->authorizationError = c.authorizationError;
        center->deliveryError = c.deliveryError;
        postVideoQualityNotification("超清模式已开启", center);

        std::vector<std::string> lines;
        for (const char* level : {"WARN", "INFO"}) {
            for (const auto& message : log.messages("UI][NOTIFICATION", level)) {
                lines.push_back(std::string(level) + " " + message);
            }
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(center->authorizationRequests,
                  c.status == NotificationAuthorizationStatus::notDetermined ? 1 : 0);
        ASSERT_EQ(center->added.size(), c.delivered ? 1u : 0u);
        if (!c.delivered) continue;
        EXPECT_EQ(center->added[0].title, "Kavro");
        EXPECT_EQ(center->added[0].body, "超清模式已开启");
        EXPECT_TRUE(
            std::regex_match(center->added[0].identifier,
                             std::regex("kavro\\.video\\.quality\\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
                                        "[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
            << center->added[0].identifier;
    }
}

TEST(VideoQualityPersistenceTest, EachNotificationHasItsOwnIdentifier) {
    auto center = std::make_shared<FakeUserNotificationCenter>();
    postVideoQualityNotification("a", center);
    postVideoQualityNotification("b", center);
    ASSERT_EQ(center->added.size(), 2u);
    EXPECT_NE(center->added[0].identifier, center->added[1].identifier);
}

}  // namespace
}  // namespace kavro::test
