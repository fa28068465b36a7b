// The tiny, nearly transparent window that a file drag of another program
// passes over so that its file list can be read: placed under the pointer,
// it reports every drag event over it with the dragged URIs and always
// refuses the drop, so the drag goes on. Main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavro::platform {

class DragCapturePanel {
  public:
    static constexpr int sizePoints = 28;
    static constexpr double alpha = 0.02;

    // stage: "entered", "updated", "prepare" or "perform"; uris in the order the drag offers them.
    using DragHandler = std::function<void(const std::string& stage, const std::vector<std::string>& uris)>;

    virtual ~DragCapturePanel() = default;
    virtual void setDragHandler(DragHandler handler) = 0;
    // Top-left corner in root-window coordinates.
    virtual void setFrameOrigin(double x, double y) = 0;
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
};

}  // namespace kavro::platform
