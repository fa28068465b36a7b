// The kinds of packet on the clipboard channel, by their wire numbers.
#pragma once

#include <cstdint>
#include <optional>

namespace kavro {

enum class ClipboardMessageType : uint32_t {
    hello = 1,
    textUTF16 = 2,
    dib = 3,
    legacyFileBegin = 4,
    legacyFileData = 5,
    legacyFileEnd = 6,
    legacyFileList = 7,
    progress = 8,
    legacyTransferBegin = 9,
    cancel = 10,
    remoteFileOffer = 11,
    remoteFileRequest = 12,
    httpFileBegin = 13,
    remoteDragInfo = 14,
    clipboardClear = 15,
};

inline std::optional<ClipboardMessageType> clipboardMessageTypeFromRawValue(uint32_t raw) {
    if (raw >= 1 && raw <= 15) return static_cast<ClipboardMessageType>(raw);
    return std::nullopt;
}

}  // namespace kavro
