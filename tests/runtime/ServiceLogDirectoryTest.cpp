#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "runtime/ServiceLogDirectory.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeConsoleSessionSource.h"
#include "support/fakes/FakeUserAccounts.h"

namespace kavro::test {
namespace {

// The test process runs as root, so its own home is never the answer: the
// approved account, else the console session, decides.
class ServiceLogDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Paths::setSystemRoot(root.path());
        home = root.path() + "/home";
        accounts->accounts = {
            {"root", 0, 0, "/root"},
            {"alice", 1000, 1000, home + "/alice"},
            {"bob", 1001, 1001, home + "/bob"},
            {"lightdm", 120, 130, "/var/lib/lightdm"},
            {"outsider", 1002, 1002, "/var/home/outsider"},
        };
    }
    void TearDown() override { Paths::setSystemRoot(""); }
    ConsoleUserLookup lookup() const { return {accounts.get(), console.get()}; }
    std::string approval() const { return root.file("var/lib/kavro/startup-user.json"); }

    TemporaryDirectory root;
    std::string home;
    std::shared_ptr<FakeUserAccounts> accounts = std::make_shared<FakeUserAccounts>();
    std::shared_ptr<FakeConsoleSessionSource> console = std::make_shared<FakeConsoleSessionSource>();
    ScopedEnvironment noOverride{logDirectoryEnvironmentVariable, nullptr};
};

TEST_F(ServiceLogDirectoryTest, WithoutAnApprovedAccountTheConsoleUserWhenItIsAPerson) {
    struct Case {
        std::optional<platform::ConsoleSession> session;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {platform::ConsoleSession{1000, "user"}, home + "/alice"},
        {platform::ConsoleSession{1002, "user"}, "/var/home/outsider"},  // wherever its home lies
        {platform::ConsoleSession{120, "greeter"}, std::nullopt},
        {platform::ConsoleSession{1000, "greeter"}, std::nullopt},
        {platform::ConsoleSession{0, "user"}, std::nullopt},     // root at the console
        {platform::ConsoleSession{4242, "user"}, std::nullopt},  // not in the user database
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        console->session = c.session;
        EXPECT_EQ(consoleUserHomeDirectory(lookup()), c.expected);
        if (!c.expected) {
            EXPECT_EQ(serviceLogDirectory(lookup()), root.path() + "/var/log/kavro");
        }
    }
}

TEST_F(ServiceLogDirectoryTest, TheApprovedAccountWhoeverIsAtTheConsole) {
    ASSERT_FALSE(recordApprovedUser(1002));
    for (const auto& session : {std::optional(platform::ConsoleSession{1000, "user"}),
                                std::optional(platform::ConsoleSession{120, "greeter"}),
                                std::optional<platform::ConsoleSession>()}) {
        console->session = session;
        EXPECT_EQ(consoleUserHomeDirectory(lookup()), "/var/home/outsider");
        EXPECT_EQ(serviceLogDirectory(lookup()), "/var/home/outsider/.local/state/Kavro/Logs");
        EXPECT_EQ(consoleUserIDs(lookup()), std::make_pair(1002u, 1002u));
        EXPECT_EQ(serviceLogFile(lookup()).tree.owner(), (FileOwner{1002, 1002}));
    }
    // An account the user database no longer knows is served by nobody.
    ASSERT_FALSE(recordApprovedUser(4242));
    EXPECT_EQ(consoleUserHomeDirectory(lookup()), std::nullopt);
}

// Only root can have approved an account: anything else in the record's place counts as none.
TEST_F(ServiceLogDirectoryTest, AnApprovalOnlyRootCouldHaveWrittenCounts) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const Case spoiled[] = {
        {"another account's file", [&] { ASSERT_EQ(::chown(approval().c_str(), 1001, 1001), 0); }},
        {"writable by others", [&] { ASSERT_EQ(::chmod(approval().c_str(), 0646), 0); }},
        {"its folder writable by others",
         [&] { ASSERT_EQ(::chmod(root.file("var/lib/kavro").c_str(), 0777), 0); }},
        {"its folder another account's",
         [&] { ASSERT_EQ(::chown(root.file("var/lib/kavro").c_str(), 1001, 1001), 0); }},
        {"a link to a root file",
         [&] {
             root.write("elsewhere.json", "{\"uid\": 1002}");
             ASSERT_EQ(::unlink(approval().c_str()), 0);
             ASSERT_EQ(::symlink(root.file("elsewhere.json").c_str(), approval().c_str()), 0);
         }},
        {"a second name of another file",
         [&] { ASSERT_EQ(::link(approval().c_str(), root.file("var/lib/kavro/second").c_str()), 0); }},
        {"a pipe",
         [&] {
             ASSERT_EQ(::unlink(approval().c_str()), 0);
             ASSERT_EQ(::mkfifo(approval().c_str(), 0644), 0);
         }},
        {"not a uid", [&] { ASSERT_FALSE(writeFileAtomically(approval(), "{\"uid\": \"1002\"}")); }},
        {"root's uid", [&] { ASSERT_FALSE(writeFileAtomically(approval(), "{\"uid\": 0}")); }},
    };
    console->session = platform::ConsoleSession{1000, "user"};
    for (const auto& c : spoiled) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root.file("var/lib/kavro"));
        ASSERT_FALSE(recordApprovedUser(1002));
        ASSERT_EQ(approvedUserID(), 1002u);
        c.spoil();
        EXPECT_EQ(approvedUserID(), std::nullopt);
        EXPECT_EQ(consoleUserHomeDirectory(lookup()), home + "/alice");
    }
}

TEST_F(ServiceLogDirectoryTest, WithoutAnyUserTheSharedFolderIsUsed) {
    EXPECT_EQ(consoleUserHomeDirectory(lookup()), std::nullopt);
    EXPECT_EQ(consoleUserIDs(lookup()), std::nullopt);
    EXPECT_EQ(serviceLogDirectory(lookup()), root.path() + "/var/log/kavro");
}

TEST_F(ServiceLogDirectoryTest, EnvironmentOverrideIsTakenUnchangedUnlessEmpty) {
    console->session = platform::ConsoleSession{1000, "user"};
    {
        ScopedEnvironment set(logDirectoryEnvironmentVariable, "relative/../odd");
        EXPECT_EQ(serviceLogDirectory(lookup()), "relative/../odd");
    }
    ScopedEnvironment empty(logDirectoryEnvironmentVariable, "");
    EXPECT_EQ(serviceLogDirectory(lookup()), home + "/alice/.local/state/Kavro/Logs");
}

}  // namespace
}  // namespace kavro::test
