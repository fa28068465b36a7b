#include <gtest/gtest.h>

#include "base/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/linux/system/LinuxHostNames.h"
#include "startup/LocalPeerIdentity.h"
#include "startup/StartupFixture.h"

namespace kavro::test {
namespace {

using LocalPeerIdentityTest = StartupTest;

platform::UserDefaults defaults() {
    return platform::UserDefaults::standard();
}

TEST_F(LocalPeerIdentityTest, PeerIDFromSuffixEnvironmentOrStoredValue) {
    struct Case {
        const char* name;
        std::optional<std::string> argument;
        const char* environment;  // null: unset
        const char* stored;       // null: nothing stored
        const char* expected;
    };
    const Case cases[] = {
        {"empty argument ignores the environment", "", "lab7", "3f2a9c01b7d4aaaa", "3F2A9C01B7D4"},
        {"environment is sanitised", std::nullopt, "lab;7=x", "3F2A9C01B7D4AAAA", "LAB_7_X"},
        {"cut to 12 before anything else", std::nullopt, "abcdefghijklmnopq", nullptr, "ABCDEFGHIJKL"},
        {"cut before the replacements", std::nullopt, "abcdefghijk;;;", nullptr, "ABCDEFGHIJK_"},
        {"line breaks become underscores", std::nullopt, "a\r\nb\nc", nullptr, "A__B_C"},
        {"empty environment counts as absent", std::nullopt, "", "3F2A9C01B7D4AAAA", "3F2A9C01B7D4"},
        {"argument wins over the environment", "rack-2", "lab7", nullptr, "RACK-2"},
        {"edited stored value is kept short", std::nullopt, nullptr, "abc", "ABC"},
        {"stored value is not sanitised", std::nullopt, nullptr, "a;b=c", "A;B=C"},
        {"upper-casing is not ASCII-only", "straße-é", nullptr, nullptr, "STRAßE-É"},
        {"combining marks stay with their letter", "abcdefghijke\xCC\x81xyz", nullptr, nullptr,
         "ABCDEFGHIJKE\xCC\x81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment("KAVRO_PEER_ID_SUFFIX", c.environment);
        defaults().remove(localPeerUUIDDefaultsKey);
        if (c.stored) {
            ASSERT_TRUE(defaults().setString(localPeerUUIDDefaultsKey, c.stored));
        }
        EXPECT_EQ(localPeerID(c.argument), c.expected);
        if (c.stored) {
            EXPECT_EQ(defaults().string(localPeerUUIDDefaultsKey), c.stored);
        }
    }
}

TEST_F(LocalPeerIdentityTest, FirstCallStoresAUUIDOnce) {
    ASSERT_FALSE(defaults().string(localPeerUUIDDefaultsKey));
    std::string first = localPeerID();
    auto stored = defaults().string(localPeerUUIDDefaultsKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 32u);
    EXPECT_EQ(stored->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ((*stored)[12], '4');  // version 4
    EXPECT_EQ(first, stored->substr(0, 12));
    EXPECT_EQ(localPeerID(), first);
    EXPECT_EQ(defaults().string(localPeerUUIDDefaultsKey), stored);
}

TEST_F(LocalPeerIdentityTest, NameFallsThroughTheHostNames) {
    struct Case {
        const char* local;
        const char* computer;
        const char* host;
        const char* name;
        const char* idPrefix;
    };
    const Case cases[] = {
        {"Studio-Mac", "Studio's Mac", "studio.lan", "Studio-Mac", "ROVU-MAC-Studio-Mac-"},
        {"  \n", " Lab Mac\t", "x", "Lab Mac", "ROVU-MAC-Lab Mac-"},
        {"", "", "bench-02.lan", "bench-02", "ROVU-MAC-bench-02-"},
        {"", "", ".lan.example", "lan", "ROVU-MAC-lan-"},
        {"", "", "...", "...", "ROVU-MAC-...-"},
        {"", "", "", "Mac", "ROVU-MAC-Mac-"},
        {"", "Lab=Mac;1", "", "Lab_Mac_1", "ROVU-MAC-Lab_Mac_1-"},
    };
    ASSERT_TRUE(defaults().setString(localPeerUUIDDefaultsKey, "3F2A9C01B7D4AAAABBBBCCCCDDDDEEEE"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerIdentity identity =
            makeLocalPeerIdentity(FakeHostNames(c.local, c.computer, c.host), std::nullopt);
        EXPECT_EQ(identity.name, c.name);
        EXPECT_EQ(identity.id, std::string(c.idPrefix) + "3F2A9C01B7D4");
        EXPECT_EQ(identity.version, "20260825.5");
        EXPECT_TRUE(identity.supportsMF444);
    }
}

TEST_F(LocalPeerIdentityTest, SanitisedTextsCarryNoSeparators) {
    EXPECT_EQ(sanitizedPeerText("a;b=c\nd\re"), "a_b_c_d_e");
    EXPECT_EQ(makeLocalPeerIdentity(FakeHostNames("", "", ""), std::string("x=y")).id, "ROVU-MAC-Mac-X_Y");
}

TEST_F(LocalPeerIdentityTest, DefaultsKeepOtherKeysAndRefuseForeignContent) {
    auto store = defaults();
    ASSERT_TRUE(store.setString("OTHER", "kept"));
    ASSERT_TRUE(store.setValue("COUNT", 3));
    EXPECT_EQ(store.string("OTHER"), "kept");
    EXPECT_EQ(store.value("COUNT"), Json(3));
    EXPECT_FALSE(store.string("COUNT"));
    ASSERT_TRUE(store.remove("OTHER"));
    EXPECT_FALSE(store.value("OTHER"));

    // A file that is not a JSON object is someone's data: nothing is written over it.
    root_.write("home/tester/.config/Kavro/defaults.json", "[1, 2]");
    EXPECT_FALSE(store.setString("OTHER", "x"));
    EXPECT_EQ(root_.read("home/tester/.config/Kavro/defaults.json"), "[1, 2]");
    // Then the peer id is made afresh each time, as when it cannot be stored.
    EXPECT_NE(localPeerID(), localPeerID());
}

TEST_F(LocalPeerIdentityTest, ComputerNameFromMachineInfo) {
    struct Case {
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ada's Lab Mac\"\nCHASSIS=desktop\n", "Ada's Lab Mac"},
        {"PRETTY_HOSTNAME='Lab \\ Mac'\n", "Lab \\ Mac"},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"PRETTY_HOSTNAME=bare\n", "bare"},
        {"# PRETTY_HOSTNAME=comment\nCHASSIS=laptop\n", ""},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::prettyHostNameFromMachineInfo(c.text), c.name);
    }
    platform::LinuxHostNames names;
    EXPECT_EQ(names.computerName(), "");
    root_.write("system/etc/machine-info", "PRETTY_HOSTNAME=\"Studio Mac\"\n");
    EXPECT_EQ(names.computerName(), "Studio Mac");
    EXPECT_EQ(names.localHostName(), names.hostName().substr(0, names.hostName().find('.')));
}

}  // namespace
}  // namespace kavro::test
