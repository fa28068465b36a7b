// The status-bar item's behaviour: a left click brings the main window
// forward, a right click pops up the menu built anew from the settings, the
// quality in force and the runtime snapshot. A menu entry that reaches the
// session goes through the composition root's DesktopCommands; one that
// changes only the application's settings (language, same-name policy, the
// start-up switches, quit) goes to the settings model; the log-file actions
// open, reveal or copy the log file. The item itself (the icon the desktop
// shows, the popup) is the host's. One per desktop application, made with its
// host when the delegate installs the tray and kept for the process. Main
// thread; the workspace calls run on the given queue.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "platform/Workspace.h"
#include "ui/TrayMenu.h"

namespace kavro {

class AppEnvironment;
class AppModel;
class DesktopCommands;
class RuntimeStore;
class WindowCoordinator;

// The item as the desktop shows it.
class StatusItemHost {
  public:
    virtual ~StatusItemHost() = default;
    // Whether the desktop shows the item, so that it can be clicked.
    virtual bool hasButton() const = 0;
    // Shows the menu at the pointer; a chosen entry comes back through perform().
    virtual void popUpMenu(const TrayMenu& menu) = 0;
};

// The click that reached the item, by the integers the click line logs.
enum class StatusClickEvent : int { leftMouseDown = 1, rightMouseDown = 3, rightMouseUp = 4 };

struct TrayStatusItemServices {
    std::shared_ptr<WindowCoordinator> coordinator;
    std::shared_ptr<platform::Workspace> workspace;
    // Runs the workspace calls (each may wait on a child process); none: the caller's thread.
    std::shared_ptr<Executor> workspaceQueue;
    // Clears the clipboard and puts the text on it; true when the clipboard took it.
    std::function<bool(const std::string&)> writePasteboardString;
    // False on a Wayland desktop: the virtual screen cannot follow the pointer, and its entries say so.
    bool desktopPointerReachable = true;
};

// What a chosen menu entry does, given the entry's represented object.
using TrayActionHandler = std::function<void(const std::string& representedObject)>;

class TrayStatusItemController {
  public:
    // Logs the installation line with what the host reports.
    TrayStatusItemController(std::shared_ptr<AppModel> model, std::shared_ptr<AppEnvironment> environment,
                             std::shared_ptr<RuntimeStore> runtimeStore, StatusItemHost& host,
                             TrayStatusItemServices services);

    // None: the click came without an event.
    void statusItemClicked(std::optional<StatusClickEvent> event);
    void showMainWindow(const std::string& source);
    // Refreshes the start-up status, then builds the menu from the values of this moment.
    TrayMenu buildMenu();
    TrayMenuState menuState() const;
    // The action's handler, which a rendered menu entry's QAction calls; it holds the controller.
    const TrayActionHandler& handler(TrayAction action) const;
    // A chosen entry's action with its represented object.
    void perform(TrayAction action, const std::string& representedObject = {});

    // The log file's path, its folder and the file made when missing; the error text otherwise.
    struct PreparedLogFile {
        std::optional<std::string> path;
        std::string error;
    };
    PreparedLogFile prepareLogFileURL();

  private:
    void installHandlers();
    DesktopCommands& commands() const;
    void setLanguage(bool chinese);
    void setRemoteAudio(bool enabled);
    void openLogDirectory();
    void revealLogFile();
    void openLogFile();
    void copyLogPath();
    void onWorkspaceQueue(std::function<void(platform::Workspace&)> work);

    std::shared_ptr<AppModel> model_;
    std::shared_ptr<AppEnvironment> environment_;
    std::shared_ptr<RuntimeStore> runtimeStore_;
    StatusItemHost& host_;
    TrayStatusItemServices services_;
    std::array<TrayActionHandler, enumCaseCount<TrayAction>> handlers_;
};

}  // namespace kavro
