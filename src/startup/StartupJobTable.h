// The background jobs of this installation as the machine's service manager
// runs them: what each runs (the executable with its role option), whose job
// it is and when it starts and restarts. The desktop application registers
// and removes them; the privileged sub-command accepts only these labels.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace kavro {

inline constexpr const char* bootServiceJobLabel = "com.brenlow.kavro.bootservice";
inline constexpr const char* usbServerJobLabel = "com.brenlow.kavro.usb-server";
inline constexpr const char* sessionServerJobLabel = "com.brenlow.kavro.session-server";
inline constexpr const char* legacyUISupervisorJobLabel = "com.brenlow.kavro.uisupervisor";
inline constexpr const char* legacyLoginWindowJobLabel = "com.brenlow.kavro.loginwindow";
// The two agents that start-up installs itself (not through the registration primitives).
inline constexpr const char* userUISupervisorAgentLabel = "com.brenlow.kavro.uisupervisor.user";
inline constexpr const char* loginWindowSystemAgentLabel = "com.brenlow.kavro.loginwindow.system";
// The graphics owner's job: a package may install it; this program only looks for it.
inline constexpr const char* loginWindowGraphicsAgentLabel = "com.brenlow.kavro.loginwindow.graphics";

// The root service's socket below the system runtime folder, and the session
// server's below the user's ($XDG_RUNTIME_DIR).
inline constexpr const char* usbServerSocketName = "kavro/usb-server.sock";
inline constexpr const char* sessionServerSocketName = "kavro/session-server.sock";

// Boot service, USB link service, session server, the older supervisor agent,
// the older login-window agent (retired: only ever unregistered), the user's
// supervisor agent and the login-window system agent.
// Built on each call: the keep-alive marker lies below the current system root.
std::vector<platform::ServiceJob> startupJobTable();
platform::ServiceJob startupJob(const std::string& label);  // one of the labels above
std::optional<platform::ServiceJob> findStartupJob(const std::string& label);
// Never registered by this program.
platform::ServiceJob loginWindowGraphicsAgentJob();

// The installation the user's supervisor agent runs: the registered one when
// the record names one, else the running one (asked only then).
std::string uiSupervisorBundlePath(const std::optional<std::string>& registeredBundlePath,
                                   const std::function<std::string()>& ownBundlePath);
// The executable of that installation.
std::string uiSupervisorExecutablePath(const std::optional<std::string>& registeredBundlePath,
                                       const std::function<std::string()>& ownBundlePath);
// Where the agent's main definition for that executable lies in the user's service folder.
std::string uiSupervisorDefinitionPath(platform::ServiceManager& manager, const std::string& homeDirectory,
                                       const std::string& executable);

}  // namespace kavro
