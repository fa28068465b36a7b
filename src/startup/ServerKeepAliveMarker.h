// The machine-wide marker that start-up of the background services is
// enabled: "server.keepalive" in the shared folder beside root's state. Only
// root writes it (the start-up switch through the administrator-approved
// service job, the root roles themselves), so the folder is root's alone and a
// marker counts only as a plain file of root's there, reached without
// following a link: another account's file (left from when the folder was
// open to every user) is no marker, and root's next write replaces it. The
// services' start conditions test the path alone, which the folder's owner
// and bits make as good. Plain POSIX calls on the calling thread, on
// descriptors; nothing is logged.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavro {

struct KeepAliveMarkerResult {
    bool success = false;
    std::string detail;

    bool operator==(const KeepAliveMarkerResult&) const = default;
};

// True when the path is a folder of root's (made when missing; not a link) and has been given the bits.
bool ensureSharedDirectory(const std::string& path, mode_t bits);
// Writes or removes the marker; root only (anyone else is refused by the folder).
KeepAliveMarkerResult setServerKeepAliveMarker(bool enabled);
// True when the marker is a regular single-link file of root's in a folder of root's alone.
bool serverKeepAliveMarkerExists();

std::string serverKeepAliveMarkerPath();

inline constexpr mode_t sharedDirectoryBits = 0755;
inline constexpr const char* serverKeepAliveMarkerFile = "server.keepalive";

}  // namespace kavro
