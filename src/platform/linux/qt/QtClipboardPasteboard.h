// The pasteboard of an X desktop: the CLIPBOARD selection through QClipboard.
// Qt answers the selection's owner and requesters on its GUI thread: the
// application's own when a Q(Gui)Application exists before the first use,
// otherwise a thread of our own that runs one (the window-less roles); every
// call is carried out there and waits for it. The change counter counts
// QClipboard's change notifications, which Qt takes from the X server's
// selection events. Pictures are decoded and converted on the caller's
// thread, never on the GUI thread, which only hands finished values to Qt.
// An application whose windows are Wayland's, and a window-less process of a
// Wayland session, use the selection of XWayland on a connection of their own
// instead (the desktop joins it to the Wayland clipboard, which a Wayland
// client may use only while it has the keyboard), opened again whenever
// XWayland comes back; a Wayland window without XWayland uses Qt's Wayland
// clipboard. Without a reachable display the clipboard is unavailable: nothing
// changes, reads find nothing and writes do nothing.
#pragma once

#include <memory>

#include "platform/Pasteboard.h"

namespace kavro::platform {

// The X clipboard; Qt starts on first use. waylandSession: the process runs in a Wayland session
// (its X server, where it has one, is XWayland).
std::shared_ptr<Pasteboard> makeQtClipboardPasteboard(bool waylandSession);

}  // namespace kavro::platform
