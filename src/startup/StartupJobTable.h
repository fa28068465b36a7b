// The background jobs of this installation as the machine's service manager
// runs them: what each runs (the executable with its role option), whose job
// it is and when it starts and restarts. The desktop application registers
// and removes them; the privileged sub-command accepts only these labels.
#pragma once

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

// The root service's socket below the system runtime folder, and the session
// server's below the user's ($XDG_RUNTIME_DIR).
inline constexpr const char* usbServerSocketName = "kavro/usb-server.sock";
inline constexpr const char* sessionServerSocketName = "kavro/session-server.sock";

// Boot service, USB link service, session server, the older supervisor agent,
// the older login-window agent (retired: only ever unregistered).
// Built on each call: the keep-alive marker lies below the current system root.
std::vector<platform::ServiceJob> startupJobTable();
platform::ServiceJob startupJob(const std::string& label);  // one of the labels above
std::optional<platform::ServiceJob> findStartupJob(const std::string& label);

}  // namespace kavro
