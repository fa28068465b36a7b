#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "base/ProcessRunner.h"
#include "support/TemporaryDirectory.h"
#include "support/x11/XvfbDisplay.h"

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
        // A desktop's font resolution, which Qt takes for the screen's scale.
        if (const char* dpi = std::getenv("KAVRO_TEST_XFT_DPI"); dpi && *dpi) {
            const std::string resources = resourceFolder_.file("resources");
            std::ofstream(resources) << "Xft.dpi: " << dpi << "\n";
            if (!runProcess({"xrdb", "-merge", resources}).succeeded()) {
                unavailableReason = "xrdb could not set Xft.dpi";
                return;
            }
        }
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
    TemporaryDirectory resourceFolder_;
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
