// Whom the root service admits by user, and how often a flood of connections
// makes it look at the console for that.
#include <gtest/gtest.h>

#include "support/ManualExecutor.h"
#include "support/fakes/FakeConsoleSessionSource.h"
#include "usb_service/root/RootServerEndpoint.h"

namespace kavro::test {
namespace {

platform::ConsoleSession sessionOf(uint32_t uid, const char* sessionClass) {
    return platform::ConsoleSession{uid, sessionClass, ":0", ""};
}

TEST(TrustedClientPolicyTest, RootAndTheUserAtTheConsoleAreAdmitted) {
    struct Case {
        const char* name;
        std::optional<platform::ConsoleSession> session;
        uint32_t uid;
        bool admitted;
    };
    const Case cases[] = {
        {"root, whoever is at the console", sessionOf(1001, "user"), 0, true},
        {"root, nobody at the console", std::nullopt, 0, true},
        {"the console user", sessionOf(1001, "user"), 1001, true},
        {"another user", sessionOf(1001, "user"), 1002, false},
        {"the login screen's user", sessionOf(1001, "greeter"), 1001, false},
        {"a user while nobody is at the console", std::nullopt, 1001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto console = std::make_shared<FakeConsoleSessionSource>();
        console->session = c.session;
        ManualClock clock;
        EXPECT_EQ(defaultTrustedClientPolicy(console, clock).userAllowed(c.uid), c.admitted);
    }
}

TEST(TrustedClientPolicyTest, AFloodOfConnectionsLooksAtTheConsoleOncePerSecondAndSeesAChangeWithinIt) {
    auto console = std::make_shared<FakeConsoleSessionSource>();
    console->session = sessionOf(1001, "user");
    ManualClock clock;
    const auto policy = defaultTrustedClientPolicy(console, clock);
    for (int i = 0; i < 10000; ++i) ASSERT_FALSE(policy.userAllowed(1002));
    EXPECT_TRUE(policy.userAllowed(1001));
    EXPECT_EQ(console->looks.load(), 1);

    // Another user takes the console: admitted a second later at the latest, the first one no more.
    console->session = sessionOf(1002, "user");
    clock.advance(consoleSessionMaximumAgeSeconds);
    for (int i = 0; i < 10000; ++i) ASSERT_FALSE(policy.userAllowed(1001));
    EXPECT_TRUE(policy.userAllowed(1002));
    EXPECT_EQ(console->looks.load(), 2);

    // Back to the login screen.
    console->session = sessionOf(1002, "greeter");
    clock.advance(consoleSessionMaximumAgeSeconds);
    EXPECT_FALSE(policy.userAllowed(1002));
    EXPECT_EQ(console->looks.load(), 3);
}

}  // namespace
}  // namespace kavro::test
