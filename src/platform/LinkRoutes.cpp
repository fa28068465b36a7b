#include "platform/LinkRoutes.h"

#include <arpa/inet.h>

#include "base/Socket.h"

namespace kavro::platform {

bool isUsableInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15 || name[0] == '-' || name == "." || name == "..") return false;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == '/') return false;
    }
    return true;
}

std::optional<int> prefixLengthForNetmask(const std::string& mask) {
    auto parsed = parseIPv4(mask);
    if (!parsed) return std::nullopt;
    const uint32_t bits = ntohl(parsed->s_addr);
    int length = 0;
    while (length < 32 && (bits & (0x80000000u >> length))) ++length;
    const uint32_t expected = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
    if (bits != expected) return std::nullopt;
    return length;
}

std::string netmaskForPrefixLength(int prefixLength) {
    if (prefixLength < 0) prefixLength = 0;
    if (prefixLength > 32) prefixLength = 32;
    const uint32_t bits = prefixLength == 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLength);
    return ipv4String(htonl(bits));
}

}  // namespace kavro::platform
