#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakePasteboard.h"
#include "transfer/clipboard/PasteboardBridge.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using Content = FakePasteboard::Content;

TEST(PasteboardBridgeTest, Fingerprints) {
    const std::string mebibyte(PasteboardBridge::fingerprintPrefixLimit, 'a');
    const Bytes image(PasteboardBridge::fingerprintPrefixLimit, 7);
    Bytes longerImage = image;
    longerImage.push_back(7);
    std::vector<std::string> files;
    for (int i = 0; i < 300; ++i) files.push_back("/tmp/f" + std::to_string(i));
    std::vector<std::string> otherTail = files;
    otherTail.back() = "/tmp/other";

    EXPECT_EQ(PasteboardBridge::fingerprint(ClipboardContent::makeEmpty()), 0xaf63bd4c8601b7dfull);
    EXPECT_EQ(PasteboardBridge::fingerprint(ClipboardContent::makeText("")), 0xaf63bc4c8601b62cull);
    // Only the first MiB of a text counts.
    EXPECT_EQ(PasteboardBridge::fingerprint(ClipboardContent::makeText(mebibyte + "x")),
              PasteboardBridge::fingerprint(ClipboardContent::makeText(mebibyte + "y")));
    // A picture's length counts beyond its first MiB.
    EXPECT_NE(PasteboardBridge::fingerprint(ClipboardContent::makePNG(image)),
              PasteboardBridge::fingerprint(ClipboardContent::makePNG(longerImage)));
    // The kind byte keeps a text apart from the same bytes as a picture.
    EXPECT_NE(PasteboardBridge::fingerprint(ClipboardContent::makeText("ab")),
              PasteboardBridge::fingerprint(ClipboardContent::makePNG({'a', 'b'})));
    // Only the first 256 paths count.
    EXPECT_EQ(PasteboardBridge::fingerprint(ClipboardContent::makeFiles(files)),
              PasteboardBridge::fingerprint(ClipboardContent::makeFiles(otherTail)));
}

TEST(PasteboardBridgeTest, ReadOrder) {
    const Bytes png{0x89, 'P', 'N', 'G'};
    const Bytes converted{0x89, 'P', 'N', 'G', 2};
    const platform::OfferedImage bmp{"image/bmp", converted};
    struct Case {
        std::string name;
        Content content;
        ClipboardContent expected;
    };
    const std::vector<Case> cases = {
        {"files before everything",
         {"file:///home/a/x.txt\r\n", png, bmp, "x.txt"},
         ClipboardContent::makeFiles({"/home/a/x.txt"})},
        {"a list with a non-URL line is no file list",
         {"file:///a\r\nnot a url\r\n", png, std::nullopt, "t"},
         ClipboardContent::makePNG(png)},
        {"a list of web addresses only",
         {"https://example.org/\r\n", std::nullopt, std::nullopt, "https://example.org/"},
         ClipboardContent::makeText("https://example.org/")},
        {"PNG before other pictures", {std::nullopt, png, bmp, "t"}, ClipboardContent::makePNG(png)},
        {"an empty PNG falls through",
         {std::nullopt, Bytes{}, bmp, "t"},
         ClipboardContent::makePNG(converted)},
        {"another picture, converted",
         {std::nullopt, std::nullopt, bmp, "t"},
         ClipboardContent::makePNG(converted)},
        {"a picture that does not convert gives way to the text",
         {std::nullopt, std::nullopt, platform::OfferedImage{"image/x-broken", {1}}, "t"},
         ClipboardContent::makeText("t")},
        {"an empty text is a text",
         {std::nullopt, std::nullopt, std::nullopt, ""},
         ClipboardContent::makeText("")},
        {"nothing", {}, ClipboardContent::makeEmpty()},
    };
    ScopedManualMainExecutor main;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pasteboard = std::make_shared<FakePasteboard>();
        auto bridge = PasteboardBridge::create(pasteboard, main.shared(), main.shared());
        std::vector<ClipboardContent> reported;
        bridge->start([&](const ClipboardContent& content) { reported.push_back(content); });
        pasteboard->copy(c.content);
        main->advance(PasteboardBridge::pollIntervalSeconds);
        EXPECT_THAT(reported, ElementsAre(c.expected));
    }
}

TEST(PasteboardBridgeTest, FileURLLists) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"# copied\r\nfile:///home/u/My%20File.txt\r\nfile://localhost/srv/b\r\n",
         {"/home/u/My File.txt", "/srv/b"}},
        {"file:/tmp/short-form\n", {"/tmp/short-form"}},
        {"FILE:///tmp/upper?query#fragment", {"/tmp/upper"}},
        // Files of another host, broken escapes and a NUL are no local files.
        {"file://otherhost/tmp/a\r\nfile:///tmp/b%2\r\nfile:///tmp/c%00d\r\nfile:///tmp/e", {"/tmp/e"}},
        {"file:///tmp/a\r\n/tmp/plain-path\r\n", {}},
        {"", {}},
    };
    for (const auto& [list, files] : cases) {
        SCOPED_TRACE(list);
        EXPECT_EQ(PasteboardBridge::filesFromURIList(list), files);
    }
}

class PasteboardPollingTest : public testing::Test {
  protected:
    void SetUp() override {
        pasteboard->copyText("there before the start");
        bridge->start([this](const ClipboardContent& content) { reported.push_back(content); });
    }

    ScopedManualMainExecutor main;
    LogCapture log{true};
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<PasteboardBridge> bridge = PasteboardBridge::create(pasteboard, main.shared());
    std::vector<ClipboardContent> reported;
};

TEST_F(PasteboardPollingTest, ReportsEachChangeOnceFromTheNextPoll) {
    main->advance(1.0);
    EXPECT_TRUE(reported.empty()) << "what was there at the start is not reported";

    pasteboard->copyText("one");
    main->advance(0.2);
    EXPECT_TRUE(reported.empty());
    main->advance(0.05);
    EXPECT_THAT(reported, ElementsAre(ClipboardContent::makeText("one")));
    main->advance(1.0);
    EXPECT_EQ(reported.size(), 1u);

    // Two changes between polls are one report of the newest.
    pasteboard->copyText("two");
    pasteboard->copy({});
    main->advance(0.25);
    EXPECT_EQ(reported.back(), ClipboardContent::makeEmpty());
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_THAT(log.messages("CLIP][PASTEBOARD"), ElementsAre("monitor started change_count=1"));
}

TEST_F(PasteboardPollingTest, WritesForThePeerAndTheirEchoesAreNotReported) {
    struct Step {
        std::string name;
        std::function<void()> act;
        double wait;
        std::optional<ClipboardContent> reported;
    };
    const std::vector<Step> steps = {
        {"our own write", [&] { bridge->applyRemoteText("from peer"); }, 0.25, std::nullopt},
        {"the same text again within the window", [&] { pasteboard->copyText("from peer"); }, 0.25,
         std::nullopt},
        {"another text within the window", [&] { pasteboard->copyText("mine"); }, 0.25,
         ClipboardContent::makeText("mine")},
        {"a picture written",
         [&] {
             bridge->applyRemoteImage(platform::PreparedPNG({1, 2, 3}));
         },
         0.25, std::nullopt},
        {"the same picture after the window",
         [&] {
             main->advance(1.0);
             pasteboard->copy({std::nullopt, Bytes{1, 2, 3}, std::nullopt, std::nullopt});
         },
         0.25, ClipboardContent::makePNG({1, 2, 3})},
        // Clearing counts once when written and once more when the server tells of it.
        {"a clear and its late notice",
         [&] {
             bridge->applyRemoteClear("peer clear");
             pasteboard->copy({});
         },
         0.25, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const size_t before = reported.size();
        step.act();
        main->advance(step.wait);
        if (step.reported) {
            ASSERT_EQ(reported.size(), before + 1);
            EXPECT_EQ(reported.back(), *step.reported);
        } else {
            EXPECT_EQ(reported.size(), before);
        }
    }
    EXPECT_THAT(pasteboard->writes, ElementsAre("text", "png", "clear"));
    EXPECT_THAT(log.messages("CLIP][PASTEBOARD"),
                ElementsAre("monitor started change_count=1", "remote text applied utf16_units=9",
                            "ignored remote echo change_count=3", "remote image applied png_bytes=3",
                            "remote clear applied reason=peer clear", "ignored remote echo change_count=8"));
}

TEST_F(PasteboardPollingTest, StopEndsReportsAndForgetsTheEchoWindow) {
    bridge->applyRemoteText("from peer");
    bridge->stop();
    pasteboard->copyText("while stopped");
    main->advance(1.0);
    EXPECT_TRUE(reported.empty());

    bridge->start([this](const ClipboardContent& content) { reported.push_back(content); });
    pasteboard->copyText("from peer");
    main->advance(0.25);
    EXPECT_THAT(reported, ElementsAre(ClipboardContent::makeText("from peer")));

    // Writes work while stopped.
    bridge->stop();
    bridge->applyRemoteClear("x");
    EXPECT_EQ(pasteboard->writes.back(), "clear");
}

// A picture of another type converts on a queue of its own, never on the thread that polls
// (the window's, in the desktop application), and counts when it comes back unless the
// clipboard moved on meanwhile.
TEST(PasteboardBridgeConversionTest, PicturesConvertOffThePollingThread) {
    ScopedManualMainExecutor main;
    auto pasteboard = std::make_shared<FakePasteboard>();
    auto bridge = PasteboardBridge::create(pasteboard, main.shared());
    std::vector<ClipboardContent> reported;
    bridge->start([&](const ClipboardContent& content) { reported.push_back(content); });
    pasteboard->copy({std::nullopt, std::nullopt, platform::OfferedImage{"image/bmp", {7, 7}}, "t"});
    main->advance(PasteboardBridge::pollIntervalSeconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reported.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        main->runPending();
    }
    EXPECT_THAT(reported, ElementsAre(ClipboardContent::makePNG({7, 7})));
    const auto threads = pasteboard->conversionThreads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(PasteboardBridgeConversionTest, ANewerChangeAWriteOrAStopOvertakesAConvertingPicture) {
    ScopedManualMainExecutor main;
    LogCapture log{true};
    auto conversions = std::make_shared<ManualExecutor>();
    auto pasteboard = std::make_shared<FakePasteboard>();
    auto bridge = PasteboardBridge::create(pasteboard, main.shared(), conversions);
    std::vector<ClipboardContent> reported;
    auto start = [&] {
        bridge->start([&](const ClipboardContent& content) { reported.push_back(content); });
    };
    start();
    struct Case {
        std::string name;
        std::function<void()> whileConverting;
        std::vector<ClipboardContent> reported;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, {ClipboardContent::makePNG({1})}},
        {"another program copies a text",
         [&] {
             pasteboard->copyText("newer");
             main->advance(PasteboardBridge::pollIntervalSeconds);
         },
         {ClipboardContent::makeText("newer")}},
        {"the peer's text is written", [&] { bridge->applyRemoteText("from peer"); }, {}},
        {"the session stops",
         [&] {
             bridge->stop();
             start();
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        pasteboard->copy(
            {std::nullopt, std::nullopt, platform::OfferedImage{"image/bmp", {1}}, std::nullopt});
        main->advance(PasteboardBridge::pollIntervalSeconds);
        EXPECT_TRUE(reported.empty()) << "reported before it was converted";
        c.whileConverting();
        conversions->runPending();
        main->runPending();
        EXPECT_EQ(reported, c.reported);
    }
    EXPECT_EQ(log.count("dropped stale picture"), 3u);
}

TEST(PasteboardBridgeUnavailableTest, StartSaysWhyTheClipboardCannotBeUsed) {
    ScopedManualMainExecutor main;
    LogCapture log;
    auto pasteboard = std::make_shared<FakePasteboard>();
    pasteboard->unavailable = "no X display";
    auto bridge = PasteboardBridge::create(pasteboard, main.shared());
    bridge->start([](const ClipboardContent&) {});
    EXPECT_THAT(log.messages("CLIP][PASTEBOARD", "WARN"),
                ElementsAre("clipboard unavailable reason=no X display"));
}

}  // namespace
}  // namespace kavro::test
