#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/VideoFilterMath.h"
#include "support/XvfbDisplay.h"

// Qt's start-up keeps D-Bus buffers for the life of the process, and libdbus
// has no frame pointers, so the leak checker can neither unwind nor suppress
// them by name. Memory errors are still checked.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace kavro::test {

namespace {

std::string unavailableReason = "the Qt test environment was not set up";

class QtEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        display_ = std::make_unique<XvfbDisplay>();
        if (!display_->isRunning()) {
            unavailableReason = "no X server: " + display_->failure();
            return;
        }
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        application_ = std::make_unique<QApplication>(argc_, argv_);
        unavailableReason.clear();
    }
    void TearDown() override {
        application_.reset();
        display_.reset();
    }

  private:
    int argc_ = 1;
    char name_[16] = "kavro-qt-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

const std::string& qtUnavailableReason() {
    return unavailableReason;
}

bool processEventsUntil(const std::function<bool()>& done, double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::unique_ptr<platform::GLVideoSurfaceView> showVideoView(int width, int height,
                                                            platform::GLVideoPipeline::Options options) {
    auto view = std::make_unique<platform::GLVideoSurfaceView>(nullptr, options);
    view->resize(width, height);
    view->show();
    auto* raw = view.get();
    const bool ready = processEventsUntil([raw, width, height] {
        auto drawable = raw->surface()->nextDrawable();
        return drawable && drawable->width == width && drawable->height == height;
    });
    EXPECT_TRUE(ready) << "the view did not get a " << width << "x" << height << " GL drawable; "
                       << view->pipelineBuildLog();
    return view;
}

PixelBufferRef chartFrame(int width, int height) {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data(0) + y * buffer->pitch(0);
        for (int x = 0; x < width; ++x) {
            uint8_t r = 250, g = 250, b = 250;
            if (y < height / 3) {
                if ((x % 7 == 2 || x % 7 == 3) && y % 11 < 8) r = g = b = 15;  // strokes
                if (x % 7 == 1 && y % 11 < 8) r = 255, g = 30, b = 30;         // red fringe
                if (x % 7 == 4 && y % 11 < 8) r = 30, g = 60, b = 255;         // blue fringe
            } else if (y < 2 * height / 3) {
                r = static_cast<uint8_t>(x * 255 / std::max(width - 1, 1));
                g = r;
                b = static_cast<uint8_t>(255 - r);
            } else {
                r = static_cast<uint8_t>((x / 5) % 2 ? 230 : 30);
                g = static_cast<uint8_t>((y / 3) % 2 ? 200 : 60);
                b = static_cast<uint8_t>(((x + y) / 4) % 2 ? 180 : 10);
            }
            row[x * 4] = b;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = r;
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

PixelBufferRef chartFrameNV12(int width, int height, ColorRange range, ColorMatrix matrix) {
    auto rgb = chartFrame(width, height);
    auto buffer = PixelBuffer::make(PixelFormat::nv12, width, height);
    buffer->colorRange = range;
    buffer->colorMatrix = matrix;
    const double kr = matrix == ColorMatrix::bt709 ? 0.2126 : 0.299;
    const double kb = matrix == ColorMatrix::bt709 ? 0.0722 : 0.114;
    const bool video = range == ColorRange::video;
    auto pixel = [&](int x, int y, int c) {
        return rgb->data(0)[std::min(y, height - 1) * rgb->pitch(0) + std::min(x, width - 1) * 4 + (2 - c)] /
               255.0;
    };
    auto toByte = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double luma = kr * pixel(x, y, 0) + (1 - kr - kb) * pixel(x, y, 1) + kb * pixel(x, y, 2);
            buffer->data(0)[y * buffer->pitch(0) + x] = toByte(video ? 16 + 219 * luma : 255 * luma);
        }
    }
    const auto& chroma = buffer->plane(1);
    for (int cy = 0; cy < chroma.height; ++cy) {
        for (int cx = 0; cx < chroma.width; ++cx) {
            double cb = 0, cr = 0;
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 2; ++i) {
                    const int x = 2 * cx + i, y = 2 * cy + j;
                    const double r = pixel(x, y, 0), g = pixel(x, y, 1), b = pixel(x, y, 2);
                    const double luma = kr * r + (1 - kr - kb) * g + kb * b;
                    cb += (b - luma) / (2 * (1 - kb)) / 4;
                    cr += (r - luma) / (2 * (1 - kr)) / 4;
                }
            }
            const double scale = video ? 224 : 255;
            chroma.data[cy * chroma.pitch + cx * 2] = toByte(128 + scale * cb);
            chroma.data[cy * chroma.pitch + cx * 2 + 1] = toByte(128 + scale * cr);
        }
    }
    return buffer;
}

Rgba8Image toRgba8(const QImage& image) {
    const QImage converted = image.convertToFormat(QImage::Format_RGBA8888);
    Rgba8Image out;
    out.width = converted.width();
    out.height = converted.height();
    out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        std::copy_n(converted.constScanLine(y), out.width * 4,
                    &out.rgba[static_cast<size_t>(y) * out.width * 4]);
    }
    return out;
}

ImageDifference compareImages(const Rgba8Image& a, const Rgba8Image& b) {
    ImageDifference difference;
    if (a.width != b.width || a.height != b.height) {
        difference.maximum = 256;
        return difference;
    }
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(a.pixel(x, y)[c] - b.pixel(x, y)[c]);
                if (d > difference.maximum) difference = {d, x, y};
            }
        }
    }
    return difference;
}

void saveArtifact(const QImage& image, const std::string& name) {
    const char* folder = std::getenv("KAVRO_TEST_ARTIFACTS");
    if (!folder || !*folder) return;
    image.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
}

}  // namespace kavro::test
