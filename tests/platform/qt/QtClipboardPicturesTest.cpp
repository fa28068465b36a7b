// Pictures on the X clipboard while Qt's GUI thread is the test's main thread,
// as in the window: what it costs to decode or convert a picture is paid on
// other threads, so a large picture never freezes the window. Where a PNG is
// decoded shows in Qt's own log: libpng's warning about a damaged ancillary
// chunk comes from the thread that decodes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <future>
#include <mutex>
#include <thread>

#include "QtTestSupport.h"
#include "base/ProcessRunner.h"
#include "platform/linux/qt/QtClipboardPasteboard.h"
#include "support/ManualExecutor.h"
#include "support/Xclip.h"
#include "transfer/clipboard/PasteboardBridge.h"

namespace kavro::test {
namespace {

QImage gradient(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 3, y * 5, (x ^ y) & 0xff));
    }
    return image;
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

Bytes toBytes(const QByteArray& array) {
    return Bytes(array.begin(), array.end());
}

// A PNG whose text chunk has a wrong checksum: it decodes, and every decode says so.
Bytes markedPNG(const QImage& image) {
    QImage withText = image;
    withText.setText("Comment", "marked");
    QByteArray png = encoded(withText, "PNG");
    const qsizetype chunk = png.indexOf("tEXt");
    if (chunk < 4) return {};
    const auto byte = [&](qsizetype at) { return static_cast<uint32_t>(static_cast<uint8_t>(png[at])); };
    const uint32_t length =
        byte(chunk - 4) << 24 | byte(chunk - 3) << 16 | byte(chunk - 2) << 8 | byte(chunk - 1);
    png[chunk + 4 + length] = static_cast<char>(png[chunk + 4 + length] ^ 0xff);
    return toBytes(png);
}

// The threads Qt's log names as decoding a damaged PNG while the recorder lives.
class DecodeThreads {
  public:
    DecodeThreads() {
        current = this;
        previous_ = qInstallMessageHandler(&DecodeThreads::record);
    }
    ~DecodeThreads() {
        qInstallMessageHandler(previous_);
        current = nullptr;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (!message.contains("libpng warning")) return;
        std::lock_guard lock(current->mutex_);
        current->threads_.push_back(std::this_thread::get_id());
    }
    static inline DecodeThreads* current = nullptr;
    QtMessageHandler previous_ = nullptr;
    std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// xclip on the clipboard; the GUI thread keeps answering it meanwhile.
ProcessResult xclipAnswered(const std::vector<std::string>& arguments) {
    auto result = std::async(std::launch::async, [arguments] { return xclip(arguments, {}, 30); });
    processEventsUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                       60);
    return result.get();
}

class QtClipboardPicturesTest : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_QT();
        if (!runProcess({"sh", "-c", "command -v xclip"}).succeeded())
            GTEST_SKIP() << "xclip is not installed";
    }
};

TEST_F(QtClipboardPicturesTest, AReceivedPictureIsDecodedBeforeTheGUIThreadOffersIt) {
    auto pasteboard = platform::makeQtClipboardPasteboard(false);
    ASSERT_EQ(pasteboard->unavailableReason(), "");
    const QImage picture = gradient(64, 48);
    const Bytes png = markedPNG(picture);
    ASSERT_FALSE(png.empty());

    DecodeThreads decodes;
    std::shared_ptr<const platform::PreparedPNG> prepared;
    std::thread::id preparing;
    std::thread([&] {
        preparing = std::this_thread::get_id();
        prepared = pasteboard->preparePNG(png);
    }).join();
    pasteboard->writePNG(*prepared);
    const auto threads = decodes.threads();
    ASSERT_FALSE(threads.empty()) << "the marked PNG was never decoded";
    for (const auto& thread : threads) EXPECT_EQ(thread, preparing) << "a PNG was decoded on the GUI thread";

    // Another program gets the very bytes as PNG, and the decoded picture in another type.
    const ProcessResult asPNG = xclipAnswered({"-t", "image/png", "-o"});
    ASSERT_TRUE(asPNG.succeeded());
    EXPECT_EQ(Bytes(asPNG.standardOutput.begin(), asPNG.standardOutput.end()), png);
    const ProcessResult asBMP = xclipAnswered({"-t", "image/bmp", "-o"});
    ASSERT_TRUE(asBMP.succeeded());
    const QImage bmp = QImage::fromData(QByteArray::fromStdString(asBMP.standardOutput), "BMP");
    EXPECT_EQ(bmp.convertToFormat(QImage::Format_RGB32), picture);
}

TEST_F(QtClipboardPicturesTest, ALocalPictureConvertsWhileTheGUIThreadIsHeld) {
    ScopedManualMainExecutor main;
    auto pasteboard = platform::makeQtClipboardPasteboard(false);
    auto bridge = PasteboardBridge::create(pasteboard, main.shared());
    std::vector<ClipboardContent> reported;
    bridge->start([&](const ClipboardContent& content) { reported.push_back(content); });

    const QImage picture = gradient(300, 200);
    const std::string file = testing::TempDir() + "/local-picture.bmp";
    ASSERT_TRUE(picture.save(QString::fromStdString(file), "BMP"));
    const int64_t before = pasteboard->changeCount();
    ASSERT_TRUE(xclipAnswered({"-t", "image/bmp", "-i", file}).succeeded());
    ASSERT_TRUE(processEventsUntil([&] { return pasteboard->changeCount() > before; }));

    // The poll reads the offered bytes here and reports nothing until they are converted.
    main->advance(PasteboardBridge::pollIntervalSeconds);
    EXPECT_TRUE(reported.empty());
    // Not one Qt event is handled on this thread until the converted picture is back.
    const size_t timerOnly = main->pendingCount();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (main->pendingCount() == timerOnly && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool convertedWhileHeld = main->pendingCount() > timerOnly;
    // Let a conversion that waits for this thread finish, so the test ends either way.
    if (!convertedWhileHeld) processEventsUntil([&] { return main->pendingCount() > timerOnly; }, 60);
    ASSERT_TRUE(convertedWhileHeld) << "the conversion waited for the GUI thread";
    main->runPending();
    ASSERT_EQ(reported.size(), 1u);
    ASSERT_EQ(reported[0].kind, ClipboardContent::Kind::png);
    const QImage converted = QImage::fromData(
        QByteArray(reinterpret_cast<const char*>(reported[0].png.data()), reported[0].png.size()), "PNG");
    EXPECT_EQ(converted.convertToFormat(QImage::Format_RGB32), picture);
    bridge->stop();
}

}  // namespace
}  // namespace kavro::test
