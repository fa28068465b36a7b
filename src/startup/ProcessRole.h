// Who this process run is: its role, chosen by the command line (read once by
// the entry point, or from /proc/self/cmdline before that), whether the
// supervisor launched it, and where its executable and installation are.
// Stateless apart from the stored argument list; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ProcessRoleOptions.h"

namespace kavro {

enum class ProcessRole : uint8_t {
    desktopApplication = 0,
    bootService = 1,
    loginWindowHelper = 2,
    loginWindowGraphicsOwner = 3,
    uiSupervisor = 4,
    rootServer = 5,
    sessionServer = 6,
};

// "ui", "boot-service", "loginwindow-helper", "loginwindow-graphics-owner",
// "ui-supervisor", "root-server", "session-server".
std::string_view processRoleName(ProcessRole role);

// The role an argument list (program path first) selects.
ProcessRole processRoleForArguments(const std::vector<std::string>& arguments);
ProcessRole currentProcessRole();
bool isLoginWindowProcessRole();

// Any element, the first included, equal to "--supervised-ui".
bool hasSupervisedUIOption(const std::vector<std::string>& arguments);
bool isSupervisedUILaunch();

// The argument list of this process run: what the entry point stored, else /proc/self/cmdline.
void setProcessArguments(std::vector<std::string> arguments);
std::vector<std::string> processArguments();

// The running executable with links resolved; the first argument or "kavro" when the system does not say.
std::string ownExecutablePath();
// The installation that holds an executable: the folder above "bin" when the
// executable lies in a "bin" folder, else the executable's own folder.
std::string appBundlePathForExecutable(const std::string& executablePath);
// The executable of an installation: "bin/kavro" below it when that exists, else "kavro" in it.
std::string executablePathForBundle(const std::string& bundlePath);
std::string ownAppBundlePath();
// The installation's identifier (its share/kavro/bundle-identifier file), else "com.brenlow.Kavro".
std::string bundleIdentifierForBundle(const std::string& bundlePath);
std::string ownBundleIdentifier();

// The options that select a role, in the order they are tested.
std::vector<std::string_view> processRoleOptions();

// The desktop application asks for its permissions at once, as after an installation.
inline constexpr const char* permissionOnboardingOption = "--permission-onboarding";
inline constexpr const char* fallbackBundleIdentifier = "com.brenlow.Kavro";
inline constexpr const char* kavroExecutableName = "kavro";

}  // namespace kavro
