// Socket helpers shared by every channel.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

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

bool setNonBlocking(int fd, bool enabled = true);
// SIGPIPE must never end the process: sends use MSG_NOSIGNAL and the signal is ignored.
void ignoreBrokenPipeSignal();

}  // namespace kavro
