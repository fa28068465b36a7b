// The small HTTP/1.1 subset of the file server: one GET per connection, one
// response with a fixed header block, then the server closes. Stateless
// routines on a connected socket, run on the thread of the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

struct HTTPRequestLine {
    std::string method;
    std::string target;
    bool operator==(const HTTPRequestLine&) const = default;
};

// A request head gathered as its bytes arrive: complete at its empty line, or
// once more than 65535 bytes came without one (those are taken as they are).
class RequestHeadBuffer {
  public:
    static constexpr size_t limitBytes = 65535;

    // Adds received bytes; true once the head is complete.
    bool append(std::string_view bytes);
    bool isComplete() const { return complete_; }
    // Everything gathered, as UTF-8 text; none when it is not UTF-8.
    std::optional<std::string> text() const;

  private:
    std::string buffer_;
    bool complete_ = false;
};

// The bytes up to the first empty line (and whatever came with them) as
// UTF-8 text; none when the peer closed, a receive failed or timed out, or
// the bytes are not UTF-8.
std::optional<std::string> readRequestHead(int socket);
// The method and target of the head's first line; none with fewer than two pieces.
std::optional<HTTPRequestLine> splitRequestLine(std::string_view head);
// The raw (still percent-encoded) value of the first query piece of that name.
std::optional<std::string> queryValue(std::string_view name, std::string_view target);

// The head of every response; the body follows it.
std::string httpResponseHead(std::string_view status, std::string_view contentType, uint64_t contentLength);
void writeHTTPResponse(int socket, std::string_view status, std::string_view contentType,
                       std::string_view body);
// Every byte, resuming after partial sends and EINTR; false on 0 or any other error.
bool sendAll(int socket, std::string_view bytes);

}  // namespace kavro
