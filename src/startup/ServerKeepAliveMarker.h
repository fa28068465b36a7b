// The machine-wide marker that start-up of the background services is
// enabled: "server.keepalive" in the shared folder that every user may write.
// Plain POSIX calls on the calling thread; the folder is used through a
// descriptor and no symbolic link there is followed. Nothing is logged.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavro {

struct KeepAliveMarkerResult {
    bool success = false;
    std::string detail;

    bool operator==(const KeepAliveMarkerResult&) const = default;
};

// True when the path is a folder (not a link) and has been given the bits.
bool ensureSharedDirectory(const std::string& path, mode_t bits);
KeepAliveMarkerResult setServerKeepAliveMarker(bool enabled);

std::string serverKeepAliveMarkerPath();

inline constexpr mode_t sharedDirectoryBits = 01777;
inline constexpr const char* serverKeepAliveMarkerFile = "server.keepalive";

}  // namespace kavro
