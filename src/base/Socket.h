// Socket helpers shared by every channel.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

// "<operation> failed errno=<n> <strerror text>".
std::string socketErrorDescription(const std::string& operation, int32_t errorNumber);

// Dotted-decimal text of an IPv4 address in network byte order.
std::string ipv4String(in_addr address);
std::string ipv4String(uint32_t networkOrder);
// Strict dotted-decimal parsing (inet_pton); none for anything else.
std::optional<in_addr> parseIPv4(const std::string& text);
// An AF_INET socket address; the port in host byte order.
sockaddr_in ipv4SocketAddress(in_addr address, uint16_t port);
// True for a dotted IPv4 text in 10.0.0.0/8.
bool isLinkAddress(const std::string& text);
// True for a text that begins "10.", parsed or not: the channels refuse anything else
// before they parse it, and report a malformed link address as a parse failure.
bool hasLinkPrefix(std::string_view text);

bool setNonBlocking(int fd, bool enabled = true);
// One integer option; a failure is ignored (buffer sizes and the like are tuning only).
void setIntSocketOption(int fd, int level, int option, int value);
// Shuts the socket down both ways and closes it, keeping errno; nothing for a negative
// descriptor. Only the loop that owns a descriptor closes it.
void shutdownAndClose(int fd);

// "<dotted address>:<port>" of the local (getsockname) or peer (getpeername) end
// of an IPv4 socket; "-" for a negative descriptor, a failed call or another family.
std::string socketEndpointDescription(int fd, bool peer);
// The characters before the first NUL of a C buffer (inet_ntop, paths...),
// ill-formed UTF-8 replaced by U+FFFD.
std::string stringFromCCharTuple(const char* buffer, size_t size);
// Writes every byte (MSG_NOSIGNAL, EINTR retried) on a blocking socket: 0, or the error number.
int sendAll(int fd, const uint8_t* data, size_t size);
// Sets SO_SNDTIMEO or SO_RCVTIMEO; false (errno set) when setsockopt fails.
bool setSocketTimeout(int fd, int option, int milliseconds);
// SIGPIPE must never end the process: sends use MSG_NOSIGNAL and the signal is ignored.
void ignoreBrokenPipeSignal();

}  // namespace kavro
