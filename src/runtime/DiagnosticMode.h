// Standard versus diagnostic logging: the cached mode, the table of routine
// information lines that standard mode drops, and two payload formatters that
// keep logged bytes on one short line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro {

// Cached after the first answer until the log destinations change.
bool isDiagnosticModeEnabled();
// Forget the cached answer (the logger does this when its destinations change).
void resetDiagnosticModeCache();

// False when an information line with this tag and message is dropped in standard mode.
bool isRoutineLogLine(std::string_view tag, std::string_view message);

std::string truncatedLogText(std::string_view data, size_t limit);
std::string hexPreview(std::string_view data, size_t limit);

inline constexpr const char* diagnosticModeEnvironmentVariable = "KAVRO_DIAGNOSTIC_MODE";
inline constexpr const char* diagnosticMarkerFileName = "Kavro.enable-diagnostics";

}  // namespace kavro
