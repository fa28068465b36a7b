// The application as the window coordinator sees it on X11: whether it has
// the focus, its top-level windows, and the adapter of its main window. The
// task bar has no separate application entry on X11 (a mapped main window is
// listed, a hidden one leaves only the tray item), so there is nothing to
// switch beyond the window itself. UI thread only.
#pragma once

#include <QMainWindow>
#include <memory>

#include "ui/QtCoordinatedWindow.h"
#include "ui/WindowCoordinator.h"

namespace kavro {

class QtApplicationPresence final : public ApplicationPresence {
  public:
    void requestActivate() override;
    bool isActive() const override;
    int windowCount() const override;
    std::shared_ptr<CoordinatedWindow> findMainWindow() override;

    // The adapter handed out for this window (one per window, so identities compare).
    std::shared_ptr<CoordinatedWindow> adapterFor(QMainWindow* window);

  private:
    std::shared_ptr<QtCoordinatedWindow> adapter_;
};

}  // namespace kavro
