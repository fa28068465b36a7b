// Distributed notifications between two connections of one private session
// bus: an observer receives the posts of its name with their user info, and
// nothing after its subscription ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/linux/freedesktop/DBusDistributedNotificationCenter.h"
#include "support/PrivateBus.h"

namespace kavro::test {
namespace {

TEST(DBusDistributedNotificationCenterTest, ObserversReceiveThePostsOfTheirName) {
    PrivateBus bus;
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    platform::DBusDistributedNotificationCenter application(bus.address());
    platform::DBusDistributedNotificationCenter supervisor(bus.address());

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::NotificationUserInfo> received;
    auto subscription = application.addObserver("com.brenlow.kavro.ui.startup-presentation-repair",
                                                [&](const platform::NotificationUserInfo& info) {
                                                    std::lock_guard lock(mutex);
                                                    received.push_back(info);
                                                    changed.notify_all();
                                                });
    ASSERT_TRUE(application.waitUntilConnected(10));
    ASSERT_TRUE(supervisor.waitUntilConnected(10));

    EXPECT_TRUE(supervisor.post("com.brenlow.kavro.other", {{"reason", "ignored"}}));
    EXPECT_TRUE(supervisor.post("com.brenlow.kavro.ui.startup-presentation-repair", {}));
    EXPECT_TRUE(supervisor.post("com.brenlow.kavro.ui.startup-presentation-repair",
                                {{"reason", "login"}, {"attempt", "2"}}));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= 2; }));
        EXPECT_EQ(received,
                  (std::vector<platform::NotificationUserInfo>{{}, {{"attempt", "2"}, {"reason", "login"}}}));
    }

    subscription.cancel();
    EXPECT_TRUE(supervisor.post("com.brenlow.kavro.ui.startup-presentation-repair", {{"reason", "late"}}));
    // Posts go on arriving (a second observer sees them); the first observer stays silent.
    std::vector<std::string> late;
    auto second = application.addObserver("com.brenlow.kavro.ui.startup-presentation-repair",
                                          [&](const platform::NotificationUserInfo& info) {
                                              std::lock_guard lock(mutex);
                                              late.push_back(info.at("reason"));
                                              changed.notify_all();
                                          });
    EXPECT_TRUE(supervisor.post("com.brenlow.kavro.ui.startup-presentation-repair", {{"reason", "again"}}));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return std::find(late.begin(), late.end(), "again") != late.end(); }));
    EXPECT_EQ(received.size(), 2u);
}

}  // namespace
}  // namespace kavro::test
