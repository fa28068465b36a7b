// Shared by the Qt tests: one Xvfb and one QApplication per test process (the
// application is created after the server and destroyed before it), a way to
// show a video view and wait until its GL pipeline exists, and test frames.
#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <string>

#include "model/PixelBuffer.h"
#include "platform/linux/qt/GLVideoSurfaceView.h"
#include "support/RenderTestFrames.h"
#include "video_receive/drawing/VideoReferenceRenderer.h"

namespace kavro::test {

// Empty when the process has an X server and a QApplication; otherwise why not.
const std::string& qtUnavailableReason();

// Pumps Qt events until `done` or the deadline (seconds); returns done().
bool processEventsUntil(const std::function<bool()>& done, double seconds = 20);

// A shown top-level view of this size whose pipeline has been built.
std::unique_ptr<platform::GLVideoSurfaceView> showVideoView(int width, int height,
                                                            platform::GLVideoPipeline::Options options = {});

Rgba8Image toRgba8(const QImage& image);
// Largest per-channel difference (RGB), and where it is.
struct ImageDifference {
    int maximum = 0;
    int x = 0;
    int y = 0;
};
ImageDifference compareImages(const Rgba8Image& a, const Rgba8Image& b);
// Writes the image as PNG into $KAVRO_TEST_ARTIFACTS (when set) for a person to look at.
void saveArtifact(const QImage& image, const std::string& name);

}  // namespace kavro::test

#define KAVRO_REQUIRE_QT() \
    if (!kavro::test::qtUnavailableReason().empty()) GTEST_SKIP() << kavro::test::qtUnavailableReason()
