// The one owner of the main window: gives it its title, style, minimum size
// and first frame, decides when it is presented during start-up (deferring a
// request until the window exists, retrying for supervised launches), shows
// it again on request, hides it to the background when this machine becomes
// the controlled one (and, on a desktop without a status area, where nothing
// else could bring it back, shows it again when that session ends), turns a
// close into a hide, and logs the local display's resolution when it changes.
// A presentation it makes by itself waits while a dialog of the desktop's
// that Kavro asked for (a portal's sharing dialog) waits for the person, so
// the window never comes up over it. Main thread only; delays run on the given
// executor. The window and the application are reached through the two small
// interfaces below (Qt adapters in QtCoordinatedWindow.h and
// QtApplicationPresence.h, fakes in tests).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/Geometry.h"
#include "model/RuntimeSnapshot.h"
#include "platform/ApplicationActivation.h"

namespace kavro {

class AppModel;

// A screen in points, origin top-left, y growing downwards.
struct ScreenDescription {
    Rect frame;
    Rect visibleFrame;
    double backingScaleFactor = 1.0;
    // The pixel size of the display's current mode, when the window system reports one.
    std::optional<Size> modePixelSize;
    bool operator==(const ScreenDescription&) const = default;
};

class CoordinatedWindow {
  public:
    virtual ~CoordinatedWindow() = default;
    // Identifier, kept when closed, titled/closable/minimisable/resizable, minimum size, black and opaque.
    virtual void configureAppearance(Size minimumSize) = 0;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    // The window's screen, else the main screen; none without any.
    virtual std::optional<ScreenDescription> screen() const = 0;
    virtual void setFrame(const Rect& frame) = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    // The window has the keyboard focus.
    virtual bool isActive() const = 0;
    // Clears the minimised state only (a full-screen window stays full screen).
    virtual void unminimize() = 0;
    virtual void hide() = 0;
    // Shows, raises and asks the window manager for the focus, with what a launcher gave the start that
    // asked for the window (empty: the window system's own request).
    virtual void showRaisedAndActive(const platform::ActivationData& activation) = 0;
    virtual void toggleFullScreen() = 0;
};

class ApplicationPresence {
  public:
    virtual ~ApplicationPresence() = default;
    // Asks the window manager to give the main window the focus, even from the background.
    virtual void requestActivate() = 0;
    virtual bool isActive() const = 0;
    virtual int windowCount() const = 0;
    // The window whose identifier is "KavroMainWindow", else the first that is no panel.
    virtual std::shared_ptr<CoordinatedWindow> findMainWindow() = 0;
};

inline constexpr const char* mainWindowIdentifier = "KavroMainWindow";
inline constexpr Size mainWindowMinimumSize{640, 360};

// "Kavro  20260825.5 <--> " and the peer's normalised version, or "未连接".
std::string mainWindowTitle(const RuntimeSnapshot& snapshot);
// The first frame: 0.425 of the screen per axis within the minimum and the
// visible area, 24 points from the visible area's right and bottom edges.
Rect initialMainWindowFrame(const ScreenDescription& screen);
// "1920x1080" from the mode, else the frame times the scale; "-" when unknown.
std::string localDisplayResolutionText(const ScreenDescription& screen);

// What the coordinator asks of the desktop.
struct DesktopQueries {
    // A dialog of the desktop's that Kavro asked for waits for the person. None: never.
    std::function<bool()> dialogOpen;
    // The desktop shows status items (the tray icon). None: always.
    std::function<bool()> statusAreaPresent;
};

class WindowCoordinator : public std::enable_shared_from_this<WindowCoordinator> {
  public:
    // How often a presentation waiting for the desktop's dialog looks again.
    static constexpr double dialogCheckSeconds = 0.5;

    static std::shared_ptr<WindowCoordinator> create(std::shared_ptr<ApplicationPresence> application,
                                                     std::shared_ptr<Executor> executor,
                                                     std::function<bool()> terminationAccepted);

    void configureMainWindow(const std::shared_ptr<CoordinatedWindow>& window,
                             const std::shared_ptr<AppModel>& model, const RuntimeSnapshot& snapshot);
    void requestInitialPresentation(const std::string& reason);
    void scheduleStartupPresentationRetries(const std::string& reason);
    void setDesktopQueries(DesktopQueries queries) { desktop_ = std::move(queries); }
    void presentMainWindow(const std::shared_ptr<CoordinatedWindow>& window, const std::string& reason,
                           bool initial, const platform::ActivationData& activation = {});
    // Shows the window again because a person asked (the tray's left click, the window's command, a
    // second start with what its launcher gave it); without a window only a warning.
    void presentMainWindowOnRequest(const platform::ActivationData& activation = {});
    void hideMainWindowToBackground(const std::string& reason);
    void requestAutoMinimize(const std::string& reason);

    // The window's delegate: true lets the close go through.
    bool windowShouldClose(const std::shared_ptr<CoordinatedWindow>& window);
    void windowDidEnterFullScreen();
    void windowDidExitFullScreen();
    void windowDidChangeScreen(const std::shared_ptr<CoordinatedWindow>& window);
    void windowDidChangeBackingProperties(const std::shared_ptr<CoordinatedWindow>& window);

    const std::shared_ptr<CoordinatedWindow>& mainWindow() const { return mainWindow_; }
    bool didCompleteInitialPresentation() const { return didCompleteInitialPresentation_; }
    const std::optional<std::string>& pendingMinimizeReason() const { return pendingMinimizeReason_; }
    const std::optional<std::string>& pendingPresentationReason() const { return pendingPresentationReason_; }
    // Hidden to the tray because this machine is controlled, until it is presented again
    // (a close hides the window without this).
    bool isHiddenToBackground() const { return hiddenToBackground_; }
    ApplicationPresence& application() { return *application_; }

  private:
    WindowCoordinator(std::shared_ptr<ApplicationPresence> application, std::shared_ptr<Executor> executor,
                      std::function<bool()> terminationAccepted);
    std::shared_ptr<CoordinatedWindow> currentWindow();
    // A presentation the coordinator makes by itself: after the desktop's dialog, when one is open.
    void presentWhenDialogAnswered(const std::shared_ptr<CoordinatedWindow>& window,
                                   const std::string& reason, bool initial);
    void checkDeferredPresentation();
    bool dialogOpen() const { return desktop_.dialogOpen && desktop_.dialogOpen(); }
    void logDisplaySignature(const std::shared_ptr<CoordinatedWindow>& window, const std::string& reason);
    void cancelStartupRetries();

    std::shared_ptr<ApplicationPresence> application_;
    std::shared_ptr<Executor> executor_;
    std::function<bool()> terminationAccepted_;

    std::weak_ptr<AppModel> model_;
    std::shared_ptr<CoordinatedWindow> mainWindow_;
    std::optional<std::string> pendingMinimizeReason_;
    std::optional<std::string> pendingPresentationReason_;
    bool didApplyInitialFrame_ = false;
    bool didCompleteInitialPresentation_ = false;
    bool hiddenToBackground_ = false;
    std::string lastLoggedLocalDisplaySignature_;
    std::string lastAppliedWindowTitle_;
    std::vector<TimerHandle> startupPresentationWorkItems_;
    DesktopQueries desktop_;
    struct DeferredPresentation {
        std::string reason;
        bool initial = false;
    };
    std::optional<DeferredPresentation> deferredPresentation_;
    TimerHandle dialogCheck_;
    // The role of the last configuration pass, to see a controlled session end.
    SessionRole lastConfiguredRole_ = SessionRole::none;
};

}  // namespace kavro
