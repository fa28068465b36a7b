// Opening the system's settings for the user: a settings link, else the
// settings application. Blocking (a child process may run); call it off the
// main thread. The Linux implementation hands each link to `xdg-open` (an
// argument vector, never a shell); Linux desktops share no settings
// application, so that last step does nothing there.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kavro::platform {

class SystemSettingsOpener {
  public:
    virtual ~SystemSettingsOpener() = default;
    // True when the desktop accepted the link.
    virtual bool openURL(const std::string& url) = 0;
    virtual void openSettingsApplication() = 0;
};

// Opens the first link the desktop accepts (texts that are no URL are skipped),
// else the settings application.
void openSystemSettings(SystemSettingsOpener& opener, const std::vector<std::string>& urls);
// The privacy pane at this anchor ("Privacy_ScreenCapture", "Privacy_Accessibility").
// No Linux desktop has a pane that grants screen capture or input control (the
// X session brings them or not), so no link is tried: only the settings
// application, and the user texts say what to do instead.
void openPrivacySettings(SystemSettingsOpener& opener, const std::string& anchor);

}  // namespace kavro::platform
