// Byte buffers as they cross the link: an owned buffer and a read-only view of
// someone else's bytes (valid only while that owner keeps them).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kavro {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

}  // namespace kavro
