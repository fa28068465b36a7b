// File URLs as the desktop's drag sources and clipboards carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro {

// The absolute local path of a file URL (file:///p, file://localhost/p, file:/p); none otherwise.
std::optional<std::string> localPath(std::string_view url);

}  // namespace kavro
