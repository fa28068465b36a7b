// Small text helpers shared by the session controller's source files.
#pragma once

#include <optional>
#include <string>

#include "base/Text.h"
#include "discovery/ControlService.h"
#include "model/EnumTraits.h"
#include "model/SessionState.h"

namespace kavro::session_text {

inline std::string number(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}
inline std::string orDash(const std::optional<std::string>& text) {
    return text ? *text : "-";
}
inline std::string qualityNumber(VideoQualityMode quality) {
    return std::to_string(static_cast<int>(quality));
}
// "tcp" or "udpFallback".
inline std::string transportText(const ControlService::SendResult& result) {
    return rawString(result.transport);
}

}  // namespace kavro::session_text
