// The desktop portal's remote desktop dialog as a person answers it (GNOME 43:
// a monitor list with the one monitor chosen, an "Allow remote interaction"
// switch, Cancel and a blue Share button in the title bar): found on the
// screen by its Share button, answered with the desk's pointer (clicked again
// when a click did nothing, as a person would).
#pragma once

#include <optional>

#include "support/GnomeDesk.h"

namespace kavro::test {

struct ScreenBox {
    int left = 0, top = 0, right = 0, bottom = 0;
    int centerX() const { return (left + right) / 2; }
    int centerY() const { return (top + bottom) / 2; }
};

// The dialog's Share button: the topmost run of rows holding the portal's blue, on the dialog's light
// title bar (other blue buttons, Kavro's permission card's among them, sit on dark ground).
std::optional<ScreenBox> findShareButton(const PixelBuffer& screen);

// Waits until the desk sees the quadrant window (support/VideoTestFrames.h's colours at the
// quadrants' centres). A window that has announced its size may not be mapped yet, and one mapped
// after the dialog comes up on top of it and hides it from the hand.
bool waitForQuadrantWindow(GnomeDesk& desk, double timeoutSeconds = 30);

// Waits for the dialog, turns on remote interaction when asked to, and shares; false (with the
// reason) when the dialog does not come or does not go.
bool answerRemoteDesktopDialog(GnomeDesk& desk, bool allowInteraction, std::string& failure,
                               double timeoutSeconds = 30);

}  // namespace kavro::test
