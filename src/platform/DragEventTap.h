// Observes the left mouse button of the whole desktop for drag and drop:
// presses, drags and releases with their screen location, and whether the
// event was injected on the peer's behalf. Listen only: nothing is changed or
// held back. The handler runs on the tap's own thread; start() blocks until
// that thread reports, at most startTimeoutSeconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kavro::platform {

// Root-window coordinates of the display (origin top left of the screen).
struct DragScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DragScreenPoint&) const = default;
};

// How log lines spell a point: whole pixels, "x,y".
inline std::string pointText(DragScreenPoint point) {
    return std::to_string(int64_t(point.x)) + "," + std::to_string(int64_t(point.y));
}

struct InjectedDragGestureEvent {
    enum class Kind { leftDown, leftDragged, leftUp, cancelled };
    Kind kind = Kind::leftDown;
    DragScreenPoint point;
    std::string reason;  // cancelled only
    bool operator==(const InjectedDragGestureEvent&) const = default;
};

class DragEventTap {
  public:
    static constexpr double startTimeoutSeconds = 2.0;
    using Handler = std::function<void(const InjectedDragGestureEvent& event, bool injected)>;

    virtual ~DragEventTap() = default;
    // True once the tap runs (also when it already ran). After a failed start nothing calls the handler.
    virtual bool start(Handler handler) = 0;
    // Any time, more than once; when it returns the handler is no longer running and is never called again.
    virtual void stop() = 0;
};

}  // namespace kavro::platform
