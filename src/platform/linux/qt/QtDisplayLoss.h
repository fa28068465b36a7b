// Keeps Qt's own X connections from ending the process when the X server goes
// away. Qt's xcb connection reports the break with a warning and then calls
// exit() on its GUI thread, while every other thread runs on; its Xlib
// display ends the process through Xlib's handlers. Once guarded, both report
// the loss (X11DisplayLoss) instead: a GUI thread that is not the process's
// main thread then stays where it is for good, so that the main thread ends
// the process in order; on the main thread the loss handler is expected to
// end the process itself. Call on the GUI thread right after the
// application object is made; again for a later application.
#pragma once

namespace kavro::platform {

void guardQtDisplayConnection();
// Qt's X connection broke: its GUI thread, when not the main thread, takes no more work.
bool qtDisplayConnectionLost();

}  // namespace kavro::platform
