// The command-line options that select a process's role. Other processes are
// recognised by them too (the log's banner, the boot service, the link port
// guard), so every layer takes the texts from here.
#pragma once

namespace kavro {

inline constexpr const char* bootServiceOption = "--boot-service";
inline constexpr const char* loginWindowHelperOption = "--loginwindow-helper";
inline constexpr const char* loginWindowGraphicsOwnerOption = "--loginwindow-graphics-owner";
inline constexpr const char* loginWindowGraphicsProbeOption = "--loginwindow-graphics-probe";
inline constexpr const char* uiSupervisorOption = "--ui-supervisor";
inline constexpr const char* rootServerOption = "--root-server";
inline constexpr const char* sessionServerOption = "--session-server";
// Not a role of its own: the desktop application as the supervisor starts it.
inline constexpr const char* supervisedUIOption = "--supervised-ui";

}  // namespace kavro
