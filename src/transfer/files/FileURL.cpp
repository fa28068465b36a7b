#include "transfer/files/FileURL.h"

#include "base/Text.h"

namespace kavro {

std::optional<std::string> localPath(std::string_view url) {
    if (url.size() < 5 || toLowerASCII(url.substr(0, 5)) != "file:") return std::nullopt;
    std::string_view rest = url.substr(5);
    if (startsWith(rest, "//")) {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string host = toLowerASCII(rest.substr(0, slash));
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest.remove_prefix(slash);
    }
    const size_t end = rest.find_first_of("?#");
    auto path = percentDecoded(rest.substr(0, end));
    if (!path || !startsWith(*path, "/") || contains(*path, std::string_view("\0", 1))) return std::nullopt;
    return path;
}

}  // namespace kavro
