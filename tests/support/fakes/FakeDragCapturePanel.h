// A drag capture panel that records where it is and whether it shows; the
// test passes drags over it with drag().
#pragma once

#include <string>
#include <vector>

#include "platform/DragCapturePanel.h"

namespace kavro::test {

class FakeDragCapturePanel final : public platform::DragCapturePanel {
  public:
    void setDragHandler(DragHandler handler) override { this->handler = std::move(handler); }
    void setFrameOrigin(double x, double y) override {
        originX = x;
        originY = y;
    }
    void orderFront() override {
        visible = true;
        ++fronts;
    }
    void orderOut() override { visible = false; }

    void drag(const std::string& stage, const std::vector<std::string>& uris) {
        if (handler && visible) handler(stage, uris);
    }

    DragHandler handler;
    double originX = 0;
    double originY = 0;
    bool visible = false;
    int fronts = 0;
};

}  // namespace kavro::test
