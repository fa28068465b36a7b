#include "transfer/dragdrop/ControlledFileDragCaptureWindow.h"

#include <set>

#include "base/Executor.h"
#include "base/FileSystem.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "transfer/files/FileURL.h"

namespace kavro {

namespace {

constexpr const char* tag = "DRAG][CAPTURE_WINDOW";
constexpr double half = platform::DragCapturePanel::sizePoints / 2.0;

}  // namespace

ControlledFileDragCaptureWindow::ControlledFileDragCaptureWindow(
    std::shared_ptr<platform::DragCapturePanel> panel, CaptureHandler captureHandler)
    : panel_(std::move(panel)), captureHandler_(std::move(captureHandler)) {
    if (!panel_) return;
    std::weak_ptr<bool> alive = alive_;
    panel_->setDragHandler([this, alive](const std::string& stage, const std::vector<std::string>& uris) {
        if (alive.lock()) captureFiles(stage, uris);
    });
}

ControlledFileDragCaptureWindow::~ControlledFileDragCaptureWindow() {
    alive_.reset();
    if (panel_) {
        panel_->setDragHandler(nullptr);
        panel_->orderOut();
    }
}

void ControlledFileDragCaptureWindow::show(uint64_t sequence, double x, double y) {
    activeSequence_ = sequence;
    didCapture_ = false;
    if (sequence != 0 && panel_) panel_->setFrameOrigin(x - half, y - half);
    if (!isVisible_) {
        if (panel_) panel_->orderFront();
        isVisible_ = true;
    }
    logInfo(tag, "show seq=" + std::to_string(sequence) + " size=28x28 alpha=0.02 point=" +
                     std::to_string(int64_t(x)) + "," + std::to_string(int64_t(y)));
}

void ControlledFileDragCaptureWindow::moveCentre(double x, double y) {
    if (activeSequence_ != 0 && panel_) panel_->setFrameOrigin(x - half, y - half);
}

void ControlledFileDragCaptureWindow::hide(const std::string& reason) {
    if (activeSequence_ == 0 && !isVisible_) return;
    if (panel_) panel_->orderOut();
    const uint64_t sequence = activeSequence_;
    didCapture_ = false;
    isVisible_ = false;
    activeSequence_ = 0;
    logInfo(tag, "hide seq=" + std::to_string(sequence) + " reason=" + reason);
}

void ControlledFileDragCaptureWindow::captureFiles(const std::string& stage,
                                                   const std::vector<std::string>& uris) {
    if (didCapture_ || activeSequence_ == 0) return;
    const auto urls = readDraggedFileURLs(uris);
    if (urls.empty()) return;
    didCapture_ = true;
    const uint64_t sequence = activeSequence_;
    logInfo(tag, "files captured seq=" + std::to_string(sequence) + " stage=" + stage + " count=" +
                     std::to_string(urls.size()) + " first=" + localPath(urls.front()).value_or(""));
    // After the platform's drag call has returned.
    std::weak_ptr<bool> alive = alive_;
    mainExecutor().post([this, alive, sequence, urls] {
        if (alive.lock() && captureHandler_) captureHandler_(sequence, urls);
    });
}

std::vector<std::string> ControlledFileDragCaptureWindow::readDraggedFileURLs(
    const std::vector<std::string>& uris) {
    std::vector<std::string> urls;
    std::set<std::string> seen;
    for (const auto& uri : uris) {
        const auto path = localPath(uri);
        if (!path) continue;
        const std::string standardized = standardizedPath(*path);
        if (!pathExists(standardized) || !seen.insert(standardized).second) continue;
        urls.push_back(fileURI(standardized));
    }
    return urls;
}

}  // namespace kavro
