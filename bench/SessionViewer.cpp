#include "SessionViewer.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/linux/qt/GLVideoSurfaceView.h"
#include "platform/linux/qt/RasterVideoSurfaceView.h"
#include "platform/linux/qt/VideoViewChoice.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::bench {

struct SessionViewer::State {
    std::unique_ptr<test::XvfbDisplay> xvfb;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    int argc = 0;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QWidget> view;
};

SessionViewer* SessionViewer::get() {
    static SessionViewer viewer;
    return viewer.state_->application ? &viewer : nullptr;
}

SessionViewer::SessionViewer() : state_(std::make_unique<State>()) {
    const char* captured = std::getenv("DISPLAY");
    const std::string previous = captured ? captured : "";
    state_->xvfb = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{1920, 1200});
    if (captured) setenv("DISPLAY", previous.c_str(), 1);
    if (!state_->xvfb->isRunning()) return;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    state_->arguments = {"kavro-session-latency-bench", "-display", state_->xvfb->display()};
    for (auto& argument : state_->arguments) state_->argv.push_back(argument.data());
    state_->argc = static_cast<int>(state_->argv.size());
    state_->argv.push_back(nullptr);
    state_->application = std::make_unique<QApplication>(state_->argc, state_->argv.data());
}

std::shared_ptr<platform::VideoSurface> SessionViewer::show(int width, int height) {
    // The view the main window would get on this display.
    std::unique_ptr<QWidget> view;
    std::shared_ptr<platform::VideoSurface> surface;
    if (platform::videoViewChoice().kind == platform::VideoViewKind::raster) {
        auto raster = std::make_unique<platform::RasterVideoSurfaceView>();
        surface = raster->surface();
        view = std::move(raster);
    } else {
        auto gl = std::make_unique<platform::GLVideoSurfaceView>();
        surface = gl->surface();
        view = std::move(gl);
    }
    view->resize(width, height);
    view->move(0, 0);
    view->show();
    state_->view = std::move(view);
    const bool ready = runUntil(
        [&] {
            auto drawable = surface->nextDrawable();
            return drawable && drawable->width == width && drawable->height == height;
        },
        20);
    return ready ? surface : nullptr;
}

void SessionViewer::close() {
    state_->view.reset();
}

std::string SessionViewer::viewKind() const {
    return platform::videoViewChoice().kind == platform::VideoViewKind::raster ? "raster" : "gl";
}

const std::string& SessionViewer::display() const {
    return state_->xvfb->display();
}

bool SessionViewer::runUntil(const std::function<bool()>& done, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // Wakes the loop at least every millisecond to look again.
    QTimer tick;
    tick.start(1);
    while (!done()) {
        if (Clock::now() >= deadline) return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace kavro::bench
