// The CLIPBOARD selection on a connection of its own (what a Wayland window
// uses through XWayland), against a private Xvfb with xclip as the other
// program: text both ways, every change of owner counted, and a content far
// larger than one X request both ways (handed over piece by piece). A server
// that goes away leaves the selection broken, answering at once; the
// reopening selection opens a new one when a server answers again at the same
// display, as XWayland does when the desktop starts it again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "base/ProcessRunner.h"
#include "platform/linux/x11/ReopeningX11ClipboardSelection.h"
#include "platform/linux/x11/X11ClipboardSelection.h"
#include "support/TemporaryDirectory.h"
#include "support/Xclip.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

class X11ClipboardSelectionTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_XVFB(display);
        if (!runProcess({"sh", "-c", "command -v xclip"}).succeeded())
            GTEST_SKIP() << "xclip is not installed";
        std::string error;
        selection = platform::X11ClipboardSelection::open(error);
        ASSERT_TRUE(selection) << error;
    }
    bool waitForChange(int64_t from, double seconds = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (selection->changeCount() > from) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    XvfbDisplay display;
    std::unique_ptr<platform::X11ClipboardSelection> selection;
};

TEST_F(X11ClipboardSelectionTest, TextBothWaysAndEveryOwnerCounted) {
    const int64_t start = selection->changeCount();
    selection->own({{"UTF8_STRING", Bytes{'h', 0xC3, 0xA9, 'l', 'l', 'o'}}});
    EXPECT_EQ(selection->changeCount(), start + 1);
    const auto copied = xclip({"-o", "-target", "UTF8_STRING"});
    ASSERT_TRUE(copied.succeeded()) << copied.standardError;
    EXPECT_EQ(copied.standardOutput, "h\xC3\xA9llo");
    // Our own content is read back without asking the server.
    EXPECT_EQ(selection->read("UTF8_STRING"), (Bytes{'h', 0xC3, 0xA9, 'l', 'l', 'o'}));

    const int64_t before = selection->changeCount();
    ASSERT_TRUE(xclip({"-i", "-target", "text/plain;charset=utf-8"}, "from another program").succeeded());
    ASSERT_TRUE(waitForChange(before));
    const auto targets = selection->targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "text/plain;charset=utf-8"), targets.end());
    const auto read = selection->read("text/plain;charset=utf-8");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "from another program");

    // An empty clipboard of our own: only TARGETS and TIMESTAMP are offered.
    const int64_t beforeClear = selection->changeCount();
    selection->own({});
    EXPECT_EQ(selection->changeCount(), beforeClear + 1);
    const auto offered = xclip({"-o", "-target", "TARGETS"});
    ASSERT_TRUE(offered.succeeded());
    EXPECT_EQ(offered.standardOutput.find("UTF8_STRING"), std::string::npos) << offered.standardOutput;
    // A target not offered gives nothing (xclip, as owner, would answer any target with its text).
    EXPECT_EQ(selection->read("UTF8_STRING", 2), std::nullopt);
}

TEST_F(X11ClipboardSelectionTest, LargeContentsCrossInPiecesBothWays) {
    std::mt19937 random(7);
    Bytes large(3'000'001);
    for (auto& byte : large) byte = static_cast<uint8_t>(random());

    selection->own({{"image/png", large}});
    const auto copied = xclip({"-o", "-target", "image/png"});
    ASSERT_TRUE(copied.succeeded()) << copied.standardError;
    EXPECT_TRUE(copied.standardOutput == std::string(large.begin(), large.end()))
        << "xclip read " << copied.standardOutput.size() << " bytes";

    std::reverse(large.begin(), large.end());
    const int64_t before = selection->changeCount();
    // xclip serves in the background until another owner takes over.
    ProcessOptions options;
    options.standardInput = std::string(large.begin(), large.end());
    options.timeoutSeconds = 20;
    std::thread owner([&] {
        runProcess({"xclip", "-selection", "clipboard", "-i", "-target", "image/png", "-quiet"}, options);
    });
    ASSERT_TRUE(waitForChange(before));
    const auto read = selection->read("image/png", 20);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == large) << "read " << read->size() << " bytes";
    selection->own({});
    owner.join();
}

bool eventually(const std::function<bool()>& done, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(ReopeningX11ClipboardSelectionTest, OpensAgainWhenItsServerComesBack) {
    if (!runProcess({"sh", "-c", "command -v xclip"}).succeeded()) GTEST_SKIP() << "xclip is not installed";
    const ScopedEnvironment restored("DISPLAY", std::getenv("DISPLAY"));
    auto server = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(*server);
    const std::string display = server->display();
    platform::ReopeningX11ClipboardSelection reopening(std::chrono::milliseconds(50));
    auto first = reopening.live();
    ASSERT_TRUE(first);
    EXPECT_EQ(reopening.unavailableReason(), "");
    first->own({{"UTF8_STRING", Bytes{'o', 'n', 'e'}}});
    const int64_t counted = reopening.changeCount();
    EXPECT_GE(counted, 1);

    // Gone: the old selection answers at once and finds nothing; no selection meanwhile, and the
    // count stays where it was (a loss is no change of the content).
    server.reset();
    ::setenv("DISPLAY", display.c_str(), 1);
    ASSERT_TRUE(eventually([&] { return first->isBroken(); }));
    EXPECT_FALSE(first->read("UTF8_STRING", 5));
    first->own({{"UTF8_STRING", Bytes{'x'}}});
    first.reset();
    ASSERT_TRUE(eventually([&] { return !reopening.live(); }));
    EXPECT_EQ(reopening.changeCount(), counted);
    EXPECT_NE(reopening.unavailableReason(), "");

    // Back at the same display, where another program copied before the selection was opened
    // again: that copy is one change, and the new selection works both ways.
    XvfbDisplay::Options again{320, 240};
    again.displayNumber = std::stoi(display.substr(1));
    server = std::make_unique<XvfbDisplay>(again);
    ASSERT_TRUE(server->isRunning()) << server->failure();
    ASSERT_TRUE(xclip({"-i", "-target", "UTF8_STRING"}, "two").succeeded());
    ASSERT_TRUE(eventually([&] { return reopening.live() != nullptr; }));
    EXPECT_EQ(reopening.changeCount(), counted + 1);
    auto read = reopening.live()->read("UTF8_STRING");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "two");
    reopening.live()->own({{"UTF8_STRING", Bytes{'t', 'h', 'r', 'e', 'e'}}});
    EXPECT_EQ(reopening.changeCount(), counted + 2);
    const auto copied = xclip({"-o", "-target", "UTF8_STRING"});
    ASSERT_TRUE(copied.succeeded()) << copied.standardError;
    EXPECT_EQ(copied.standardOutput, "three");
    ASSERT_TRUE(xclip({"-i", "-target", "UTF8_STRING"}, "four").succeeded());
    ASSERT_TRUE(eventually([&] { return reopening.changeCount() > counted + 2; }));
    read = reopening.live()->read("UTF8_STRING");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "four");
}

}  // namespace
}  // namespace kavro::test
