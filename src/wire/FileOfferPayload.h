// The texts of a file transfer: the begin payload of an HTTP file offer (ten
// key=value lines), the remote drag announcement, the receiver's progress
// reports, and the key=value convention they share. Pure functions on
// values, callable from any thread; decoders throw WireCodingError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/Bytes.h"
#include "model/EnumTraits.h"

namespace kavro {

enum class FileTransferDirection : uint32_t { unknown = 0, localToRemote = 1, remoteToLocal = 2 };

enum class FileConflictPolicy { overwrite, rename };

template <>
struct EnumTraits<FileConflictPolicy> {
    static constexpr auto rawValues =
        enumTable<FileConflictPolicy, std::string_view>({"overwrite", "rename"});
};

struct HTTPFileBeginPayload {
    uint64_t transferID = 0;
    FileTransferDirection direction = FileTransferDirection::unknown;
    uint64_t totalBytes = 0;
    uint32_t itemCount = 0;
    uint16_t httpPort = 0;
    std::string displayName;
    std::string targetPath;
    std::string manifestURL;
    FileConflictPolicy conflictPolicy = FileConflictPolicy::rename;

    std::string encodedText() const;
    static HTTPFileBeginPayload decode(ByteView bytes);
    static HTTPFileBeginPayload decode(std::string_view bytes);

    bool operator==(const HTTPFileBeginPayload&) const = default;
};

// An offer of the peer's, kept until a paste pulls it.
struct RemoteFileOffer {
    uint64_t transferID = 0;
    HTTPFileBeginPayload beginPayload;

    bool operator==(const RemoteFileOffer&) const = default;
};

struct RemoteDragInfo {
    uint64_t dragID = 0;
    int64_t count = 0;
    uint64_t totalBytes = 0;
    bool hasFolder = false;
    std::string detail;
    Bytes httpBeginPayload;

    bool operator==(const RemoteDragInfo&) const = default;
};

Bytes encodeRemoteDragInfo(const RemoteDragInfo& info);
RemoteDragInfo decodeRemoteDragInfo(ByteView bytes);

// The flags of the progress packets a receiver sends back about an offer it
// pulls: how far it got, that it saved everything, or why it failed (a plain text).
inline constexpr uint32_t fileProgressFlags = 1;
inline constexpr uint32_t fileDoneFlags = 2;
inline constexpr uint32_t fileFailedFlags = 3;
// The failure sent for an offer that arrives while another transfer runs.
inline constexpr const char* fileReceiverBusyText = "receiver busy";
// The keys the offering side reads back: the item in transfer, the folder saved to.
inline constexpr const char* fileProgressPathKey = "currentPath";
inline constexpr const char* fileDoneFolderKey = "downloadDir";

std::string fileProgressText(std::string_view currentPath, uint64_t currentDoneBytes,
                             uint64_t currentTotalBytes, uint32_t currentIndex, uint32_t itemCount);
std::string fileDoneText(std::string_view folder);

std::string escapePayloadValue(std::string_view value);
std::string unescapePayloadValue(std::string_view value);
// Lines "key=value"; lines without "=" are skipped, a repeated key keeps its last value.
std::map<std::string, std::string> parseKeyValueLines(std::string_view text);

// Decimal digits, optionally after "+" (or "-" for zero), within maxValue.
std::optional<uint64_t> parsePayloadUnsigned(std::string_view text, uint64_t maxValue);
// The same for a signed field: the value must not be negative.
std::optional<int64_t> parsePayloadNonNegative(std::string_view text);

}  // namespace kavro
