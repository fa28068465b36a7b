// The drag capture panel of an X desktop: a frameless, always-on-top Qt
// window of 28 × 28 points at opacity 0.02 that takes no focus, is placed by
// us rather than the window manager, and is an XDND target that reads the
// dragged text/uri-list and refuses every drop. Needs the process's
// QApplication (the desktop application's window); without one the panel
// shows nothing and reports nothing. Main thread.
#pragma once

#include <memory>

#include "platform/DragCapturePanel.h"

namespace kavro::platform {

std::shared_ptr<DragCapturePanel> makeQtDragCapturePanel();

}  // namespace kavro::platform
