#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/FileSystem.h"
#include "support/TemporaryDirectory.h"
#include "usb_service/root/RootServerLog.h"

namespace kavro::test {
namespace {

TEST(RootServerLogTest, LinesCarryTheMarkerAndGoToTheFallbackWhenThePrimaryIsALink) {
    TemporaryDirectory root;
    {
        RootServerLog log(root.file("primary/kavro-mac.log"), root.file("fallback/kavro-mac.log"));
        log.log("WARN", "USB][RECOVERY", "state=USB_NETWORK_STUCK generation=2");
        log.flush();
        EXPECT_TRUE(std::regex_match(
            root.read("primary/kavro-mac.log"),
            std::regex(
                R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[WARN\] \[USB\]\[RECOVERY\] \[root-server\] )"
                R"(state=USB_NETWORK_STUCK generation=2\n)")))
            << root.read("primary/kavro-mac.log");

        // A link planted at the primary path is never written through.
        std::filesystem::remove(root.file("primary/kavro-mac.log"));
        root.write("elsewhere", "");
        ::symlink(root.file("elsewhere").c_str(), root.file("primary/kavro-mac.log").c_str());
        log.log("INFO", "SERVER", "after the link");
        log.flush();
        EXPECT_EQ(root.read("elsewhere"), "");
        EXPECT_NE(root.read("fallback/kavro-mac.log").find("[INFO] [SERVER] [root-server] after the link"),
                  std::string::npos);
    }
}

TEST(RootServerLogTest, FilesAboveTheLimitMoveAsideAtTheNextPreparation) {
    TemporaryDirectory root;
    RootServerLog log(root.file("logs/kavro-mac.log"), root.file("logs/kavro-mac.log"));
    root.write("logs/kavro-mac.log", std::string(0x9FFFFF, 'x'));
    log.prepareLogFiles();
    log.flush();
    EXPECT_FALSE(pathExists(root.file("logs/kavro-mac.log.old")));
    log.log("INFO", "SERVER", "one more");
    log.prepareLogFiles();
    log.flush();
    EXPECT_TRUE(pathExists(root.file("logs/kavro-mac.log.old")));
    EXPECT_FALSE(pathExists(root.file("logs/kavro-mac.log")));
}

}  // namespace
}  // namespace kavro::test
