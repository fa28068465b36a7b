#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Text.h"
#include "platform/SystemSettings.h"
#include "platform/linux/freedesktop/XdgSystemSettingsOpener.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

class RecordingOpener final : public platform::SystemSettingsOpener {
  public:
    bool openURL(const std::string& url) override {
        tried.push_back(url);
        return accepted == url;
    }
    void openSettingsApplication() override { tried.push_back("<settings application>"); }

    std::string accepted;
    std::vector<std::string> tried;
};

TEST(SystemSettingsTest, OpensTheFirstAcceptedLinkElseTheSettingsApplication) {
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        std::string accepted;
        std::vector<std::string> tried;
    };
    const Case cases[] = {
        {"first accepted", {"a:1", "b:2"}, "a:1", {"a:1"}},
        {"second accepted", {"a:1", "b:2"}, "b:2", {"a:1", "b:2"}},
        {"none accepted", {"a:1", "b:2"}, "", {"a:1", "b:2", "<settings application>"}},
        {"empty list", {}, "", {"<settings application>"}},
        // Texts that are no URL never reach the desktop (nor read as an option of the opener).
        {"no URLs", {"--help", "", "no scheme", "1x:y", "x:"}, "", {"<settings application>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOpener opener;
        opener.accepted = c.accepted;
        platform::openSystemSettings(opener, c.urls);
        EXPECT_EQ(opener.tried, c.tried);
    }
}

TEST(SystemSettingsTest, PrivacyPanesHandTheDesktopNoLink) {
    for (const char* anchor : {"Privacy_ScreenCapture", "Privacy_Accessibility"}) {
        RecordingOpener opener;
        platform::openPrivacySettings(opener, anchor);
        EXPECT_EQ(opener.tried, (std::vector<std::string>{"<settings application>"})) << anchor;
    }
}

TEST(SystemSettingsTest, XdgOpenerPassesTheLinkAsOneArgumentAndReadsTheExitStatus) {
    TemporaryDirectory directory;
    const std::string program = directory.file("xdg-open");
    directory.write("xdg-open",
                    "#!/bin/sh\n"
                    "printf '%s|' \"$#\" \"$@\" >> '" +
                        directory.file("calls") +
                        "'\n"
                        "case \"$1\" in good:*) exit 0 ;; *) exit 3 ;; esac\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    platform::XdgSystemSettingsOpener opener(program);
    EXPECT_TRUE(opener.openURL("good:a b;$(touch x)"));
    EXPECT_FALSE(opener.openURL("other:pane"));
    EXPECT_EQ(directory.read("calls"), "1|good:a b;$(touch x)|1|other:pane|");
    EXPECT_FALSE(platform::XdgSystemSettingsOpener(directory.file("missing")).openURL("good:x"));
}

}  // namespace
}  // namespace kavro::test
