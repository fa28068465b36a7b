#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Time.h"
#include "platform/UserDefaults.h"
#include "runtime/Logger.h"
#include "runtime/ServedUser.h"
#include "startup/ConsoleUser.h"
#include "startup/LocalPeerIdentity.h"
#include "startup/ProcessRole.h"
#include "startup/StartupConfiguration.h"
#include "startup/StartupFixture.h"

namespace kavro::test {
namespace {

using StartupConfigurationTest = StartupTest;

StartupUserConfiguration sample() {
    StartupUserConfiguration c;
    c.username = "ada";
    c.homeDirectory = "/home/ada";
    c.uid = 1001;
    c.gid = 1002;
    c.enabled = true;
    c.updatedAt = fromSecondsSinceReferenceDate(819072000.5);
    return c;
}

TEST(StartupConfigurationCoding, WrittenWithSortedKeysAndNoAbsentOptionals) {
    StartupUserConfiguration c = sample();
    EXPECT_EQ(encodeStartupUserConfiguration(c),
              "{\n"
              "  \"enabled\" : true,\n"
              "  \"gid\" : 1002,\n"
              "  \"homeDirectory\" : \"/home/ada\",\n"
              "  \"uid\" : 1001,\n"
              "  \"updatedAt\" : 819072000.5,\n"
              "  \"username\" : \"ada\"\n"
              "}");
    c.peerIDSuffix = "3F2A9C01B7D4";
    c.bundlePath = "/opt/kavro";
    c.appVersion = "20260825.5";
    EXPECT_EQ(encodeStartupUserConfiguration(c),
              "{\n"
              "  \"appVersion\" : \"20260825.5\",\n"
              "  \"bundlePath\" : \"/opt/kavro\",\n"
              "  \"enabled\" : true,\n"
              "  \"gid\" : 1002,\n"
              "  \"homeDirectory\" : \"/home/ada\",\n"
              "  \"peerIDSuffix\" : \"3F2A9C01B7D4\",\n"
              "  \"uid\" : 1001,\n"
              "  \"updatedAt\" : 819072000.5,\n"
              "  \"username\" : \"ada\"\n"
              "}");
    EXPECT_EQ(decodeStartupUserConfiguration(encodeStartupUserConfiguration(c)), c);
}

TEST(StartupConfigurationCoding, ReadingRules) {
    const std::string base =
        R"("username":"ada","homeDirectory":"/home/ada","uid":1001,"gid":1002,"enabled":true,"updatedAt":819072000.5)";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"required keys only", "{" + base + "}", true},
        {"optional keys null", "{" + base + R"(,"appVersion":null,"bundlePath":null,"peerIDSuffix":null})",
         true},
        {"unknown keys ignored", "{" + base + R"(,"extra":[1,2]})", true},
        {"whole float ids",
         R"({"username":"a","homeDirectory":"/h","uid":5.0,"gid":0,"enabled":false,"updatedAt":1})", true},
        {"uid missing", R"({"username":"a","homeDirectory":"/h","gid":1,"enabled":true,"updatedAt":1})",
         false},
        {"negative gid",
         R"({"username":"a","homeDirectory":"/h","uid":1,"gid":-1,"enabled":true,"updatedAt":1})", false},
        {"uid too large",
         R"({"username":"a","homeDirectory":"/h","uid":4294967296,"gid":1,"enabled":true,"updatedAt":1})",
         false},
        {"fractional uid",
         R"({"username":"a","homeDirectory":"/h","uid":1.5,"gid":1,"enabled":true,"updatedAt":1})", false},
        {"enabled as text",
         R"({"username":"a","homeDirectory":"/h","uid":1,"gid":1,"enabled":"yes","updatedAt":1})", false},
        {"date as text",
         R"({"username":"a","homeDirectory":"/h","uid":1,"gid":1,"enabled":true,"updatedAt":"x"})", false},
        {"optional of another type", "{" + base + R"(,"bundlePath":7})", false},
        {"not an object", "[]", false},
        {"broken", "{\"username\":", false},
        {"not UTF-8 text", "{\"username\":\"\xff\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeStartupUserConfiguration(c.text).has_value(), c.valid);
    }
    auto decoded = decodeStartupUserConfiguration("{" + base + R"(,"appVersion":null})");
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->appVersion);
    EXPECT_EQ(decoded->updatedAt, fromSecondsSinceReferenceDate(819072000.5));
}

TEST_F(StartupConfigurationTest, ResolveUsesStoredRecordEvenWhenDisabled) {
    // No record: a fresh one for this user, written nowhere.
    StartupUserConfiguration fresh = resolveStartupConfiguration(std::nullopt);
    EXPECT_EQ(fresh.homeDirectory, home_);
    EXPECT_EQ(fresh.uid, ::getuid());
    EXPECT_EQ(fresh.gid, ::getgid());
    EXPECT_TRUE(fresh.enabled);
    EXPECT_EQ(fresh.updatedAt, clock_->now());
    EXPECT_EQ(fresh.appVersion, "20260825.5");
    EXPECT_EQ(fresh.bundlePath, ownAppBundlePath());
    EXPECT_EQ(fresh.peerIDSuffix, localPeerID());
    EXPECT_FALSE(startupFileExists("boot-config.json"));

    StartupUserConfiguration stored = storedConfiguration("/opt/other", "1.0");
    stored.enabled = false;
    ASSERT_FALSE(writeStartupUserConfiguration(stored));
    EXPECT_EQ(resolveStartupConfiguration(std::nullopt), stored);
    EXPECT_EQ(readStartupConfiguration(home_), stored);
    EXPECT_EQ(resolveStartupConfiguration(sample()), sample());
}

TEST_F(StartupConfigurationTest, UnreadableRecordsCountAsNone) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"missing", [] {}},
        {"a folder in its place",
         [&] { std::filesystem::create_directories(startupFile("boot-config.json")); }},
        {"invalid bytes", [&] { writeStartupFile("boot-config.json", "\xff\xfe{"); }},
        {"a link to a valid record",
         [&] {
             root_.write("elsewhere.json", encodeStartupUserConfiguration(sample()));
             std::filesystem::create_directories(startupFolder());
             std::filesystem::create_symlink(root_.file("elsewhere.json"), startupFile("boot-config.json"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(startupFolder());
        c.arrange();
        EXPECT_FALSE(readStartupConfiguration(home_));
        EXPECT_FALSE(refreshStartupConfigurationVersion());
    }
}

TEST_F(StartupConfigurationTest, StartupFolderBelowHomeIsNeverReachedThroughALink) {
    // A link in place of a folder below the home would send writes elsewhere.
    std::filesystem::create_directories(home_ + "/.local/share");
    std::filesystem::create_directories(root_.file("target"));
    std::filesystem::create_symlink(root_.file("target"), home_ + "/.local/share/Kavro");
    auto failure = writeStartupUserConfiguration(storedConfiguration("/opt/kavro", "1.0"));
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->description.find(".local/share/Kavro"), std::string::npos) << failure->description;
    EXPECT_TRUE(std::filesystem::is_empty(root_.file("target")));
}

// The record the root roles follow: the approved account's, else the console user's, each read
// from the home the password database gives; another account's newer record changes nothing.
class ServedRecordTest : public StartupTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "placing files of other owners needs root";
        // Ada's home lies outside the usual folder of homes.
        accounts_ = {{"ada", 4101, 4201, root_.file("system/var/home/ada")},
                     {"bob", 4102, 4202, root_.file("system/home/bob")}};
        platform_.userAccounts = std::make_shared<FakeUserAccounts>(accounts_);
        platform_.consoleSession = console_;
    }
    // A record in the account's own start-up folder, every folder and the file the account's.
    void place(const platform::UserAccount& account, double updated, bool enabled) {
        StartupUserConfiguration c = sample();
        c.username = "root";  // what the text claims never counts
        c.homeDirectory = "/root";
        c.uid = 0;
        c.updatedAt = fromSecondsSinceReferenceDate(updated);
        c.enabled = enabled;
        const std::string folder = Paths::startupDirectory(account.homeDirectory);
        std::filesystem::create_directories(folder);
        root_.write(folder.substr(root_.path().size() + 1) + "/boot-config.json",
                    encodeStartupUserConfiguration(c));
        for (std::string path = folder + "/boot-config.json"; path.size() >= account.homeDirectory.size();
             path = parentPath(path)) {
            ASSERT_EQ(::lchown(path.c_str(), account.uid, account.gid), 0);
        }
    }
    std::optional<std::string> servedName() {
        const auto found = loadStartupUserConfigurations(consoleUserLookup(platform_));
        return found ? std::optional(found->username) : std::nullopt;
    }

    std::vector<platform::UserAccount> accounts_;
    std::shared_ptr<FakeConsoleSessionSource> console_ = std::make_shared<FakeConsoleSessionSource>();
};

TEST_F(ServedRecordTest, ApprovedAccountElseTheConsoleUser) {
    const std::string approval = root_.file("system/var/lib/kavro/startup-user.json");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> served;
    };
    const Case cases[] = {
        {"approved, though another account's record is newer and it sits at the console",
         [&] { ASSERT_FALSE(recordApprovedUser(4101)); }, "ada"},
        {"approved but its record disabled: nobody",
         [&] {
             ASSERT_FALSE(recordApprovedUser(4101));
             place(accounts_[0], 100, false);
         },
         std::nullopt},
        {"the approved account is gone from the password database",
         [&] { ASSERT_FALSE(recordApprovedUser(4999)); }, std::nullopt},
        {"nothing approved: the console user", [] {}, "bob"},
        {"nothing approved, login screen at the console",
         [&] { console_->session->sessionClass = "greeter"; }, std::nullopt},
        {"an approval another account could have written is none",
         [&] {
             ASSERT_FALSE(recordApprovedUser(4101));
             ASSERT_EQ(::chmod(approval.c_str(), 0666), 0);
         },
         "bob"},
        {"an approval of another owner is none",
         [&] {
             ASSERT_FALSE(recordApprovedUser(4101));
             ASSERT_EQ(::chown(approval.c_str(), 4102, 4202), 0);
         },
         "bob"},
        {"an approval behind a link is none",
         [&] {
             ASSERT_FALSE(recordApprovedUser(4101));
             std::filesystem::rename(approval, root_.file("approval.json"));
             std::filesystem::create_symlink(root_.file("approval.json"), approval);
         },
         "bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_.file("system/var"));
        std::filesystem::remove_all(root_.file("system/home"));
        place(accounts_[0], 100, true);
        place(accounts_[1], 900, true);
        console_->session = platform::ConsoleSession{4102, "user"};
        c.arrange();
        EXPECT_EQ(servedName(), c.served);
    }
}

TEST_F(ServedRecordTest, IdentityComesFromThePasswordDatabaseNotTheRecord) {
    place(accounts_[0], 100, true);
    ASSERT_FALSE(recordApprovedUser(4101));
    const auto found = loadStartupUserConfigurations(consoleUserLookup(platform_));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->username, "ada");
    EXPECT_EQ(found->homeDirectory, accounts_[0].homeDirectory);
    EXPECT_EQ(found->uid, 4101u);
    EXPECT_EQ(found->gid, 4201u);
    EXPECT_EQ(found->updatedAt, fromSecondsSinceReferenceDate(100));
    EXPECT_EQ(startupLogFile(*found), accounts_[0].homeDirectory + "/.local/state/Kavro/Logs/kavro-mac.log");
    // The approval is root's alone, readable by every account.
    struct stat st {};
    ASSERT_EQ(::lstat(root_.file("system/var/lib/kavro/startup-user.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StartupConfigurationTest, RefreshOnlyForTheSameInstallation) {
    const std::string current = ownAppBundlePath();
    struct Case {
        const char* name;
        std::optional<std::string> bundlePath;
        std::optional<std::string> appVersion;
        bool enabled;
        bool rewritten;
    };
    const Case cases[] = {
        {"same version", current, "20260825.5", true, false},
        {"another installation", "/opt/elsewhere", "1.0", true, false},
        {"no bundle path", std::nullopt, "1.0", true, false},
        {"disabled", current, "1.0", false, false},
        {"older version here", current, "1.0", true, true},
        {"no version here", current, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        StartupUserConfiguration stored = storedConfiguration(c.bundlePath, c.appVersion);
        stored.enabled = c.enabled;
        ASSERT_FALSE(writeStartupUserConfiguration(stored));
        clock_->advance(60);
        auto result = refreshStartupConfigurationVersion();
        auto after = readStartupConfiguration(home_);
        if (!c.enabled) {
            EXPECT_FALSE(result);
        } else if (!c.rewritten) {
            EXPECT_EQ(result, stored);
        }
        if (c.rewritten) {
            StartupUserConfiguration expected = stored;
            expected.updatedAt = clock_->now();
            expected.appVersion = "20260825.5";
            EXPECT_EQ(after, expected);
            EXPECT_EQ(result, expected);
            EXPECT_EQ(log_->messages("STARTUP][UPGRADE", "INFO"),
                      std::vector<std::string>{
                          "same-bundle configuration version refreshed old=" + c.appVersion.value_or("-") +
                          " new=20260825.5 path=" + current + " action=keep-registered-jobs"});
        } else {
            EXPECT_EQ(after, stored);
            EXPECT_TRUE(log_->messages("STARTUP][UPGRADE").empty());
        }
    }
}

TEST_F(StartupConfigurationTest, BootTokenIsTheKernelsBootID) {
    setBootToken("  2081a160-234a-41a1-acb8-f5ccac303936 ");
    EXPECT_EQ(currentBootToken(), "2081a160-234a-41a1-acb8-f5ccac303936");
    std::filesystem::remove(root_.file("system/proc/sys/kernel/random/boot_id"));
    std::string fallback = currentBootToken();
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.find_first_not_of("0123456789"), std::string::npos) << fallback;
}

TEST_F(StartupConfigurationTest, LogSetUpsPointAtTheUsersFile) {
    std::string userLog = home_ + "/.local/state/Kavro/Logs/kavro-mac.log";
    configureStartupLogging();
    EXPECT_EQ(currentLogFilePath(), userLog);
    configureFallbackLogging();
    EXPECT_EQ(currentLogFilePath(), userLog);

    StartupUserConfiguration other = sample();
    other.homeDirectory = root_.file("home/ada");
    configureSharedLog(other, ConsoleUserLookup{});
    EXPECT_EQ(currentLogFilePath(), root_.file("home/ada") + "/.local/state/Kavro/Logs/kavro-mac.log");

    ScopedEnvironment directory("KAVRO_LOG_DIRECTORY", root_.file("service-logs").c_str());
    configureSharedLog(std::nullopt, ConsoleUserLookup{});
    EXPECT_EQ(currentLogFilePath(), root_.file("service-logs") + "/kavro-mac.log");
}

}  // namespace
}  // namespace kavro::test
