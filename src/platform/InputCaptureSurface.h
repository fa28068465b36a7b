// The transparent layer over the remote picture in the main window, as the
// input capture view sees it: the surface delivers the local mouse, wheel,
// keyboard, focus and file-drag events of its area to one handler, and offers
// the few window operations the view needs. Main (UI) thread only.
//
// Points: a view point is in the surface's own points with the origin at its
// bottom left (a pixel of the surface is represented by its centre); a screen
// point is in global display coordinates (origin top left of the primary
// display). Key codes are the key table's vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Geometry.h"

namespace kavro::platform {

struct InputCapturePointerEvent {
    Point viewPoint;
    Point screenPoint;
    int buttonNumber = 0;  // 0 left, 1 right, 2 middle, higher for extra buttons
};

struct InputCaptureWheelEvent {
    Point viewPoint;
    Point screenPoint;
    // Vertical only; positive when the wheel turns away from the user. Precise
    // deltas are points (touchpads), others are notches (lines).
    double deltaY = 0;
    bool hasPreciseDeltas = false;
};

struct InputCaptureKeyEvent {
    std::optional<uint16_t> keyCode;  // none for keys outside the vocabulary
    bool isRepeat = false;
    uint64_t modifierFlags = 0;  // the modifier state once this event has taken effect
};

struct InputCaptureFileDrag {
    std::vector<std::string> fileURLs;  // standardised file URLs only
    Point viewPoint;
};

enum class InputCaptureDragOperation { none, copy };
enum class InputCaptureCursor { arrow, dragCopy };

// What the surface calls; a false result lets the event go on to the window.
class InputCaptureEventHandler {
  public:
    virtual ~InputCaptureEventHandler() = default;

    virtual void mouseEntered(const InputCapturePointerEvent& event) = 0;
    virtual void mouseMoved(const InputCapturePointerEvent& event) = 0;
    virtual void mouseExited(const InputCapturePointerEvent& event) = 0;
    virtual void mouseDragged(const InputCapturePointerEvent& event) = 0;       // left button held
    virtual void otherMouseDragged(const InputCapturePointerEvent& event) = 0;  // another button held
    virtual bool mouseDown(const InputCapturePointerEvent& event) = 0;
    virtual bool mouseUp(const InputCapturePointerEvent& event) = 0;
    virtual bool rightMouseDown(const InputCapturePointerEvent& event) = 0;
    virtual bool rightMouseUp(const InputCapturePointerEvent& event) = 0;
    virtual bool otherMouseDown(const InputCapturePointerEvent& event) = 0;
    virtual bool otherMouseUp(const InputCapturePointerEvent& event) = 0;
    virtual bool scrollWheel(const InputCaptureWheelEvent& event) = 0;
    // Every key, modifiers included, arrives as a press and a release.
    virtual bool keyDown(const InputCaptureKeyEvent& event) = 0;
    virtual bool keyUp(const InputCaptureKeyEvent& event) = 0;
    // Asked before the window's own shortcuts see a key press: true keeps the key
    // for the surface (it then arrives through keyDown).
    virtual bool claimsKeyEquivalent(const InputCaptureKeyEvent& event) = 0;
    virtual void windowDidResignKey() = 0;
    virtual void windowWillClose() = 0;
    virtual void movedToWindow(bool hasWindow) = 0;

    virtual InputCaptureDragOperation draggingEntered(const InputCaptureFileDrag& drag) = 0;
    virtual InputCaptureDragOperation draggingUpdated(const InputCaptureFileDrag& drag) = 0;
    virtual void draggingExited() = 0;
    virtual bool prepareForDragOperation(const InputCaptureFileDrag& drag) = 0;
    virtual bool performDragOperation(const InputCaptureFileDrag& drag) = 0;
    virtual void concludeDragOperation() = 0;

    // The surface is going away; nothing may be asked of it afterwards.
    virtual void surfaceWillBeDestroyed() = 0;
};

class InputCaptureSurface {
  public:
    virtual ~InputCaptureSurface() = default;
    // {0, 0, width, height} in points.
    virtual Rect bounds() const = 0;
    virtual bool hasWindow() const = 0;
    virtual bool isKeyWindow() const = 0;
    virtual void makeKeyWindow() = 0;
    virtual void makeFirstResponder() = 0;
    // None without a window.
    virtual std::optional<Point> viewPointFromScreen(Point screenPoint) const = 0;
    // The modifier-flags word of the keys held now.
    virtual uint64_t currentModifierFlags() const = 0;
    virtual void setCursor(InputCaptureCursor cursor) = 0;
};

}  // namespace kavro::platform
