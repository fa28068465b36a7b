// Reduces a peer's free-text version to what the window title shows: a dated
// version (eight digits and dotted numbers, an optional leading v dropped) at
// the start of the text, or else its first word. Pure; any thread.
#pragma once

#include <optional>
#include <string>

namespace kavro {

std::optional<std::string> normalizedVersionText(const std::optional<std::string>& text);

}  // namespace kavro
