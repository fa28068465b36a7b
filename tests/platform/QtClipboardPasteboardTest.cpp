// The X clipboard through Qt against a private Xvfb, with xclip as the other
// program: what xclip copies is read, what we write xclip reads back. Qt runs
// on the pasteboard's own thread, as in the window-less roles.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/ProcessRunner.h"
#include "platform/linux/qt/QtClipboardPasteboard.h"
#include "support/Xclip.h"
#include "support/x11/XvfbDisplay.h"
#include "transfer/images/DIBImageConversion.h"
#include "transfer/images/PNGImage.h"
#include "wire/LittleEndian.h"

namespace kavro::test {
namespace {

// One X server for the process: Qt's clipboard lives as long as the process
// and ends it when its server goes, so the server is never stopped here.
XvfbDisplay* sharedDisplay() {
    static XvfbDisplay* display = new XvfbDisplay();
    return display;
}

RGBAImage gradient(int width, int height) {
    RGBAImage image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.rgba.insert(image.rgba.end(), {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5),
                                                 static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(255 - x)});
        }
    }
    return image;
}

std::string writeTemporary(const Bytes& bytes, const std::string& name) {
    const std::string path = testing::TempDir() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

class QtClipboardPasteboardTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_XVFB(*sharedDisplay());
        if (executableMissing("xclip")) GTEST_SKIP() << "xclip is not installed";
    }
    static bool executableMissing(const std::string& name) {
        return !runProcess({"sh", "-c", "command -v " + name}).succeeded();
    }
    // Waits until the change counter passes `from`.
    bool waitForChange(int64_t from, double seconds = 5) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pasteboard->changeCount() > from) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::shared_ptr<platform::Pasteboard> pasteboard = platform::makeQtClipboardPasteboard(false);
};

TEST_F(QtClipboardPasteboardTest, TextBothWays) {
    EXPECT_EQ(pasteboard->unavailableReason(), "");
    const int64_t before = pasteboard->changeCount();
    ASSERT_TRUE(xclip({"-i"}, "Grüße aus xclip\nzweite Zeile").succeeded());
    ASSERT_TRUE(waitForChange(before));
    EXPECT_EQ(pasteboard->text(), "Grüße aus xclip\nzweite Zeile");
    EXPECT_FALSE(pasteboard->pngData());
    EXPECT_FALSE(pasteboard->uriList());

    const int64_t beforeWrite = pasteboard->changeCount();
    pasteboard->writeText("from kavro ✓");
    EXPECT_GT(pasteboard->changeCount(), beforeWrite) << "a write is counted before it returns";
    EXPECT_EQ(xclip({"-o"}).standardOutput, "from kavro ✓");

    // An empty text is offered as a text.
    const int64_t beforeEmpty = pasteboard->changeCount();
    ASSERT_TRUE(xclip({"-i", "/dev/null"}).succeeded());
    ASSERT_TRUE(waitForChange(beforeEmpty));
    EXPECT_EQ(pasteboard->text(), "");
}

TEST_F(QtClipboardPasteboardTest, PNGBytesCrossUnchangedAndOtherPicturesBecomePNG) {
    const RGBAImage picture = gradient(37, 23);
    const Bytes png = *encodePNG(picture);
    const int64_t before = pasteboard->changeCount();
    ASSERT_TRUE(xclip({"-t", "image/png", "-i", writeTemporary(png, "in.png")}).succeeded());
    ASSERT_TRUE(waitForChange(before));
    EXPECT_EQ(pasteboard->pngData(), png);

    pasteboard->writePNG(*pasteboard->preparePNG(png));
    const ProcessResult out = xclip({"-t", "image/png", "-o"});
    ASSERT_TRUE(out.succeeded());
    EXPECT_EQ(Bytes(out.standardOutput.begin(), out.standardOutput.end()), png);
    const std::string targets = xclip({"-t", "TARGETS", "-o"}).standardOutput;
    EXPECT_NE(targets.find("image/bmp"), std::string::npos)
        << "other programs may ask for other types: " << targets;

    // A picture offered only as BMP is read as PNG of the same pixels (opaque: BMP has no alpha here).
    RGBAImage opaque = picture;
    for (size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
    Bytes dib;
    for (uint32_t v : {40u, 37u, 23u}) appendUInt32LE(dib, v);
    appendUInt16LE(dib, 1);
    appendUInt16LE(dib, 24);
    for (int i = 0; i < 6; ++i) appendUInt32LE(dib, 0);
    for (int y = 22; y >= 0; --y) {
        for (int x = 0; x < 37; ++x) {
            const uint8_t* p = opaque.pixel(x, y);
            dib.insert(dib.end(), {p[2], p[1], p[0]});
        }
        dib.insert(dib.end(), (4 - 37 * 3 % 4) % 4, 0);
    }
    const int64_t beforeBMP = pasteboard->changeCount();
    ASSERT_TRUE(
        xclip({"-t", "image/bmp", "-i", writeTemporary(*buildBMPFromDIB(dib), "in.bmp")}).succeeded());
    ASSERT_TRUE(waitForChange(beforeBMP));
    EXPECT_FALSE(pasteboard->pngData());
    const auto offered = pasteboard->otherImage();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->type, "image/bmp");
    const auto converted = pasteboard->convertToPNG(*offered);
    ASSERT_TRUE(converted);
    EXPECT_EQ(decodePNG(*converted)->rgba, opaque.rgba);
    EXPECT_FALSE(pasteboard->convertToPNG({"image/bmp", {'B', 'M', 0, 0}})) << "bytes that do not decode";
}

TEST_F(QtClipboardPasteboardTest, FileListsAndAClipboardWhoseOwnerIsGone) {
    const int64_t before = pasteboard->changeCount();
    ASSERT_TRUE(xclip({"-t", "text/uri-list", "-i"}, "file:///tmp/a%20b.txt\r\n").succeeded());
    ASSERT_TRUE(waitForChange(before));
    EXPECT_EQ(pasteboard->uriList(), "file:///tmp/a%20b.txt\r\n");

    // The owner runs in the foreground until it is ended: then nothing is offered.
    const int64_t beforeOwner = pasteboard->changeCount();
    std::thread owner([] { xclip({"-quiet", "-i"}, "short-lived", 1.5); });
    ASSERT_TRUE(waitForChange(beforeOwner));
    const int64_t whileOwned = pasteboard->changeCount();
    owner.join();
    ASSERT_TRUE(waitForChange(whileOwned));
    EXPECT_FALSE(pasteboard->uriList());
    EXPECT_FALSE(pasteboard->pngData());
    EXPECT_FALSE(pasteboard->otherImage());
    EXPECT_FALSE(pasteboard->text());

    // Clearing ends whatever owner there was.
    const int64_t beforeCleared = pasteboard->changeCount();
    ASSERT_TRUE(xclip({"-i"}, "to be cleared").succeeded());
    ASSERT_TRUE(waitForChange(beforeCleared));
    pasteboard->clearContents();
    EXPECT_FALSE(xclip({"-o"}).succeeded());
}

}  // namespace
}  // namespace kavro::test
