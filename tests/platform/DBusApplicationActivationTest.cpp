// Application activation on a private session bus: a served application
// answers an activation of its own process id, names the asking process and
// gets the start-up id and activation token the asking start was given;
// a request for another process id, a bus without the application and an
// unreachable bus answer false; a second server waits in the queue for the
// name and takes over when the first stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/freedesktop/DBusApplicationActivation.h"
#include "support/PrivateBus.h"

namespace kavro::test {
namespace {

// Activates until it is answered (a server owns its name once its connection is up).
bool activateWithin(platform::DBusApplicationActivation& client, int32_t pid, double seconds,
                    const platform::ActivationData& data = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!client.activate(pid, data)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Recorder {
    std::mutex mutex;
    std::vector<platform::ActivationRequest> requests;
    std::function<void(const platform::ActivationRequest&)> handler() {
        return [this](const platform::ActivationRequest& request) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

TEST(DBusApplicationActivationTest, TheRunningApplicationAnswersForItsOwnProcessOnly) {
    PrivateBus bus;
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    platform::DBusApplicationActivation client(bus.address(), 2.0);
    // Nobody owns the name yet.
    EXPECT_FALSE(client.activate(::getpid(), {}));

    platform::DBusApplicationActivation application(bus.address());
    Recorder first;
    Subscription serving = application.serve(first.handler());
    // The start's launch data crosses as the platform data's "desktop-startup-id" and "activation-token".
    const platform::ActivationData launch{"xfce4-panel-12-studio_TIME4711", "0a1b2c3d-token"};
    ASSERT_TRUE(activateWithin(client, ::getpid(), 10, launch));
    ASSERT_EQ(first.count(), 1u);
    EXPECT_EQ(first.requests[0].senderPID, ::getpid());
    EXPECT_EQ(first.requests[0].data, launch);
    ASSERT_TRUE(client.activate(::getpid(), {"", "only-a-token"}));
    ASSERT_EQ(first.count(), 2u);
    EXPECT_EQ(first.requests[1].data, (platform::ActivationData{"", "only-a-token"}));

    // The bus names another owner than the process the caller found: nothing is asked of it.
    EXPECT_FALSE(client.activate(::getpid() + 1, launch));
    EXPECT_FALSE(client.activate(0, launch));
    EXPECT_EQ(first.count(), 2u);

    platform::DBusApplicationActivation unreachable("unix:path=/nonexistent/kavro-bus");
    EXPECT_FALSE(unreachable.activate(::getpid(), {}));

    // A second instance queues for the name and answers once the first has stopped serving.
    Recorder second;
    platform::DBusApplicationActivation successor(bus.address());
    Subscription waiting = successor.serve(second.handler());
    ASSERT_TRUE(activateWithin(client, ::getpid(), 10));
    EXPECT_EQ(second.count(), 0u);
    serving.cancel();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (second.count() == 0 && std::chrono::steady_clock::now() < deadline) {
        client.activate(::getpid(), {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(second.count(), 1u);
    EXPECT_EQ(first.count(), 3u);
}

}  // namespace
}  // namespace kavro::test
