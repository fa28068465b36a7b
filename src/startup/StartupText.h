// Small text rules shared by the start-up files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

class StartupFolder;

// The file's text when it is readable and valid UTF-8.
std::optional<std::string> readUTF8(const StartupFolder& folder, const std::string& name);
// Splits at every white-space character, dropping empty tokens.
std::vector<std::string> whitespaceTokens(std::string_view text);

}  // namespace kavro
