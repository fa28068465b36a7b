#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "platform/UserAccounts.h"
#include "runtime/ServiceLogDirectory.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

class FakeAccounts final : public platform::UserAccounts {
  public:
    std::vector<platform::UserAccount> accounts;
    std::optional<platform::UserAccount> byID(uint32_t uid) const override {
        for (const auto& a : accounts) {
            if (a.uid == uid) return a;
        }
        return std::nullopt;
    }
    std::optional<platform::UserAccount> byName(const std::string& name) const override {
        for (const auto& a : accounts) {
            if (a.name == name) return a;
        }
        return std::nullopt;
    }
    std::vector<platform::UserAccount> all() const override { return accounts; }
};

class FakeConsole final : public platform::ConsoleSessionSource {
  public:
    std::optional<platform::ConsoleSession> session;
    std::optional<platform::ConsoleSession> activeSession() const override { return session; }
};

// The test process runs as root, so its own home is never the answer: the
// console session and the users' start-up records decide.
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
            {"outsider", 1002, 1002, "/srv/outsider"},
        };
    }
    void TearDown() override { Paths::setSystemRoot(""); }
    ConsoleUserLookup lookup() const { return {accounts.get(), console.get()}; }
    // The record as its user writes it: the file is that user's (an unknown name: root's).
    void writeRecord(const std::string& user, const std::string& json, time_t modified) {
        auto account = accounts->byName(user);
        writeRecordOwnedBy(user, json, modified, account ? account->uid : 0);
    }
    void writeRecordOwnedBy(const std::string& folder, const std::string& json, time_t modified,
                            uint32_t uid) {
        std::string relative = "home/" + folder + "/.local/share/Kavro/Startup/boot-config.json";
        root.write(relative, json);
        ASSERT_EQ(::chown(root.file(relative).c_str(), uid, uid), 0);
        struct timespec times[2] = {{modified, 0}, {modified, 0}};
        utimensat(AT_FDCWD, root.file(relative).c_str(), times, 0);
    }
    std::string recordFor(const std::string& user, bool enabled = true) {
        return std::string("{\"enabled\": ") + (enabled ? "true" : "false") + ", \"homeDirectory\": \"" +
               home + "/" + user + "\"}";
    }

    TemporaryDirectory root;
    std::string home;
    std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
    std::shared_ptr<FakeConsole> console = std::make_shared<FakeConsole>();
    ScopedEnvironment noOverride{logDirectoryEnvironmentVariable, nullptr};
};

TEST_F(ServiceLogDirectoryTest, ConsoleUserWinsWhenItIsARegularUserWithAHomeUnderTheUsersFolder) {
    writeRecord("bob", recordFor("bob"), 2000000000);
    struct Case {
        std::optional<platform::ConsoleSession> session;
        std::string expectedUser;
    };
    const Case cases[] = {
        {platform::ConsoleSession{1000, "user"}, "alice"},
        {platform::ConsoleSession{120, "greeter"}, "bob"},  // login screen: the records decide
        {platform::ConsoleSession{1000, "greeter"}, "bob"},
        {platform::ConsoleSession{0, "user"}, "bob"},     // root at the console
        {platform::ConsoleSession{1002, "user"}, "bob"},  // home outside the users folder
        {platform::ConsoleSession{4242, "user"}, "bob"},  // not in the user database
        {std::nullopt, "bob"},
    };
    for (const auto& c : cases) {
        console->session = c.session;
        EXPECT_EQ(consoleUserHomeDirectory(lookup()).value_or("none"), home + "/" + c.expectedUser);
    }
}

TEST_F(ServiceLogDirectoryTest, NewestEnabledStartupRecordWins) {
    writeRecord("alice", recordFor("alice"), 1900000000);
    writeRecord("bob", recordFor("bob"), 1800000000);
    writeRecord("carol", recordFor("carol", /*enabled=*/false), 2000000000);
    writeRecord("dave", "{\"enabled\": true, \"homeDirectory\": \"\"}", 2000000000);
    writeRecord("erin", "not json", 2000000000);
    writeRecord("Shared", recordFor("Shared"), 2100000000);
    writeRecord("Guest", recordFor("Guest"), 2100000000);
    writeRecord(".hidden", recordFor(".hidden"), 2100000000);
    EXPECT_EQ(consoleUserHomeDirectory(lookup()).value_or("none"), home + "/alice");
    EXPECT_EQ(serviceLogDirectory(lookup()), home + "/alice/.local/state/Kavro/Logs");
    EXPECT_EQ(consoleUserIDs(lookup()), std::make_pair(1000u, 1000u));
}

// A record speaks for its owner only: a home it names that is not its owner's
// own (as the user database has it) is never taken.
TEST_F(ServiceLogDirectoryTest, RecordCountsOnlyForTheHomeOfItsOwner) {
    struct Case {
        const char* name;
        std::string folder;
        std::string named;
        uint32_t owner;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"own home", "alice", home + "/alice", 1000, home + "/alice"},
        {"another user's home", "alice", home + "/bob", 1000, std::nullopt},
        {"a root-only folder", "alice", "/var/lib/private", 1000, std::nullopt},
        {"own home spelled differently", "alice", home + "/alice/", 1000, std::nullopt},
        {"in another user's folder", "bob", home + "/alice", 1000, home + "/alice"},
        {"written by nobody we know", "alice", home + "/alice", 4242, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.file("home"));
        writeRecordOwnedBy(c.folder, "{\"enabled\": true, \"homeDirectory\": \"" + c.named + "\"}",
                           1900000000, c.owner);
        EXPECT_EQ(consoleUserHomeDirectory(lookup()), c.expected);
        if (c.expected) {
            EXPECT_EQ(consoleUserIDs(lookup()), std::make_pair(1000u, 1000u));
            EXPECT_EQ(serviceLogFile(lookup()).tree.owner(), (FileOwner{1000, 1000}));
        } else {
            EXPECT_EQ(serviceLogDirectory(lookup()), root.path() + "/var/log/kavro");
        }
    }
}

TEST_F(ServiceLogDirectoryTest, RecordBehindALinkIsNotRead) {
    writeRecordOwnedBy("elsewhere", "{\"enabled\": true, \"homeDirectory\": \"" + home + "/alice\"}",
                       1900000000, 1000);
    std::filesystem::rename(root.file("home/elsewhere"), root.file("elsewhere"));
    ASSERT_FALSE(createDirectories(root.file("home/alice")));
    ASSERT_EQ(::symlink(root.file("elsewhere/.local").c_str(), root.file("home/alice/.local").c_str()), 0);
    EXPECT_EQ(consoleUserHomeDirectory(lookup()), std::nullopt);
}

// Both scans of the users' folder open records through this one door.
TEST_F(ServiceLogDirectoryTest, OnlyARegularRecordReachedWithoutLinksIsOpened) {
    const std::string folder = ".local/share/Kavro/Startup";
    const std::string record = folder + "/boot-config.json";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case unopened[] = {
        {"missing", [&] { ASSERT_FALSE(createDirectories(root.file("home/alice/" + folder))); }},
        // Opened blocking, a pipe would hold the walk until someone wrote to it.
        {"a pipe",
         [&] {
             ASSERT_FALSE(createDirectories(root.file("home/alice/" + folder)));
             ASSERT_EQ(::mkfifo(root.file("home/alice/" + record).c_str(), 0644), 0);
         }},
        {"a folder", [&] { ASSERT_FALSE(createDirectories(root.file("home/alice/" + record))); }},
        {"a link to a record",
         [&] {
             root.write("elsewhere.json", recordFor("alice"));
             ASSERT_FALSE(createDirectories(root.file("home/alice/" + folder)));
             ASSERT_EQ(
                 ::symlink(root.file("elsewhere.json").c_str(), root.file("home/alice/" + record).c_str()),
                 0);
         }},
        {"the home a link",
         [&] {
             root.write("elsewhere/" + record, recordFor("alice"));
             ASSERT_EQ(::symlink(root.file("elsewhere").c_str(), root.file("home/alice").c_str()), 0);
         }},
    };
    for (const auto& c : unopened) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root.file("home"));
        std::filesystem::remove_all(root.file("elsewhere"));
        ASSERT_FALSE(createDirectories(root.file("home")));
        c.arrange();
        UniqueFd users(::open(root.file("home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(users);
        EXPECT_FALSE(openStartupRecordAt(users.get(), "alice"));
    }

    std::filesystem::remove_all(root.file("home"));
    writeRecord("bob", recordFor("bob"), 1900000000);
    UniqueFd users(::open(root.file("home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto opened = openStartupRecordAt(users.get(), "bob");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status.st_uid, 1001u);
    EXPECT_EQ(opened->status.st_mtim.tv_sec, 1900000000);
    EXPECT_EQ(readOpenFile(opened->file.get()), recordFor("bob"));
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
