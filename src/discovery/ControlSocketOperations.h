// Blocking socket steps shared by the control listener's connections and the
// control sender. Each failure raises a ControlSocketError.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/ControlSocketError.h"

namespace kavro {

// Writes everything (MSG_NOSIGNAL); a full buffer is waited for up to 350 ms at a time.
int64_t sendAll(std::string_view data, int descriptor);
// Receive timeout through SO_RCVTIMEO; raises with `operation` and errno.
void setReceiveTimeout(int descriptor, int milliseconds, const std::string& operation);
// Reads until DiscoveryControlMessage::endMarker, the peer's close, the receive timeout, or more than `limit`
// bytes are held (limit + 1 at most, so the caller can tell a message that did not fit). A timeout with
// nothing held fails with `operation` and the errno of the timeout.
std::string receiveUntilMarker(int descriptor, size_t chunkSize, size_t limit, const std::string& operation,
                               bool timeoutWithoutDataFails);
// An IPv4 socket address, or "invalid IPv4 address <text>".
sockaddr_in makeIPv4SocketAddress(const std::string& address, uint16_t port);
// "<ip>:<port>" of the socket's local (or, with peer, remote) end; "unknown(errno=<n>)" when unreadable.
std::string socketAddressText(int descriptor, bool peer);

}  // namespace kavro
