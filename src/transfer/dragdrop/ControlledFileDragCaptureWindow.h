// The catch window of a file drag that the peer's mouse performs here: armed
// with the number of the watched gesture and placed under the pointer, it
// reads the file URLs of a drag passing over it, once per gesture, and hands
// them to its capture handler; it never takes the drop, so the drag goes on.
// Owned by the drag-and-drop controller, created on first use and kept; main
// thread. The window itself is the platform's drag capture panel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DragCapturePanel.h"

namespace kavro {

class ControlledFileDragCaptureWindow {
  public:
    using CaptureHandler = std::function<void(uint64_t sequence, const std::vector<std::string>& fileURLs)>;

    ControlledFileDragCaptureWindow(std::shared_ptr<platform::DragCapturePanel> panel,
                                    CaptureHandler captureHandler);
    ~ControlledFileDragCaptureWindow();
    ControlledFileDragCaptureWindow(const ControlledFileDragCaptureWindow&) = delete;
    ControlledFileDragCaptureWindow& operator=(const ControlledFileDragCaptureWindow&) = delete;

    // point: the pointer in root-window coordinates; the window is centred on it unless sequence is 0.
    void show(uint64_t sequence, double x, double y);
    void hide(const std::string& reason);
    // Moves the centre to the point while armed (the window follows the drag).
    void moveCentre(double x, double y);

    bool isVisible() const { return isVisible_; }
    uint64_t activeSequence() const { return activeSequence_; }

    // The file URLs of a drag's URI list: file URLs of existing items, standardised, each path once, in
    // order.
    static std::vector<std::string> readDraggedFileURLs(const std::vector<std::string>& uris);

  private:
    void captureFiles(const std::string& stage, const std::vector<std::string>& uris);

    std::shared_ptr<platform::DragCapturePanel> panel_;
    CaptureHandler captureHandler_;
    bool isVisible_ = false;
    uint64_t activeSequence_ = 0;
    bool didCapture_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kavro
