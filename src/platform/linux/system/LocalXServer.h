// The X server that really serves a local display, as a process that may be
// root must find and reach it: the listener behind the display's path socket
// (/tmp/.X11-unix/X<n>; the abstract name of the same text can be bound by
// any account), that socket file and the process behind it owned by root or
// by the one other account trusted for the display. The display's authority
// comes from its session's leader or from that server's own "-auth", opened
// as a regular file without following a link or waiting on a FIFO, 64 KiB at
// most, and never from a process of another account. Stateless; any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

namespace kavro::platform {

// ":0", ":0.0" → 0; a display on another host or a malformed name → none.
std::optional<int> displayNumberOf(const std::string& display);
std::string displaySocketPath(int displayNumber);

struct LocalXServer {
    std::string display;  // as asked for (":0")
    int displayNumber = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    std::string authorityPath;  // its "-auth"; empty: it asks for none
};

// The display number when the display's path socket is a socket of root or `trustedUID`, in a
// folder of theirs that nobody else can change names in; none with the reason otherwise.
std::optional<int> checkXServerSocket(const std::string& display, std::optional<uid_t> trustedUID,
                                      std::string& error);
// Whether the process at the other end of a connected socket runs as root or `trustedUID`.
bool isXServerPeer(int fd, std::optional<uid_t> trustedUID, ucred& peer, std::string& error);

// A connected stream socket to the display's path socket, and its listener.
struct XServerSocket {
    UniqueFd fd;
    LocalXServer server;
};

// Connects to the path socket of a local display once checkXServerSocket allows it, and keeps
// the connection only when the process listening on it (SO_PEERCRED) runs as root or
// `trustedUID` too. None with the reason otherwise.
std::optional<XServerSocket> connectXServerSocket(const std::string& display, std::optional<uid_t> trustedUID,
                                                  std::string& error);
// The same server, without keeping the connection.
std::optional<LocalXServer> locateLocalXServer(const std::string& display, std::optional<uid_t> trustedUID,
                                               std::string& error);

struct XAuthorityEntry {
    uint16_t family = 0;
    std::string address;
    std::string number;  // the display number as text; empty for any
    std::string name;    // "MIT-MAGIC-COOKIE-1"
    std::string data;

    bool operator==(const XAuthorityEntry&) const = default;
};

// The entries of an X authority file; a truncated entry ends the list.
std::vector<XAuthorityEntry> parseXAuthority(const std::string& bytes);
// The MIT-MAGIC-COOKIE-1 entry for the display number, or for any display.
std::optional<XAuthorityEntry> displayCookie(const std::string& authority, int displayNumber);

inline constexpr size_t xAuthorityLimitBytes = 64 * 1024;

// An authority file's bytes when it is a regular file of one of `owners`, reached without
// following a link and without waiting on a FIFO, of at most 64 KiB.
std::optional<std::string> readXAuthorityFile(const std::string& path, const std::vector<uid_t>& owners,
                                              std::string& error);

struct XAuthority {
    std::string path;
    std::string bytes;
};

// The authority of a session's display: the XAUTHORITY its leader was given when the leader
// runs as root or as the session's account, else the "-auth" of the display's X server (root's
// or the session's account's). None with the reason when neither is there and usable.
std::optional<XAuthority> findXAuthority(const std::string& display, pid_t leader, uid_t sessionUID,
                                         std::string& error);

// The account of logind's active greeter session on seat0 when it shows this display: the
// display manager's, the one account besides root whose X server root reaches.
std::optional<uid_t> greeterAccountShowing(const std::string& display);

// Moves the calling thread into a network namespace of this process's own, where no other
// process can bind an abstract socket: X clients opened there by display name reach the path
// socket only. Needs root; false with the reason where it cannot be done.
bool leaveSharedAbstractSockets(std::string& error);

}  // namespace kavro::platform
