#include "transfer/files/HTTPMessage.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "base/Socket.h"
#include "base/Text.h"

namespace kavro {

namespace {

constexpr size_t receiveAreaBytes = 4096;

}  // namespace

bool RequestHeadBuffer::append(std::string_view bytes) {
    if (complete_) return true;
    const size_t searchFrom = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(bytes);
    complete_ = buffer_.find("\r\n\r\n", searchFrom) != std::string::npos || buffer_.size() > limitBytes;
    return complete_;
}

std::optional<std::string> RequestHeadBuffer::text() const {
    if (!isValidUTF8(buffer_)) return std::nullopt;
    return buffer_;
}

std::optional<std::string> readRequestHead(int socket) {
    RequestHeadBuffer head;
    char area[receiveAreaBytes];
    while (!head.isComplete()) {
        const ssize_t received = ::recv(socket, area, sizeof area, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return std::nullopt;
        head.append(std::string_view(area, static_cast<size_t>(received)));
    }
    return head.text();
}

std::optional<HTTPRequestLine> splitRequestLine(std::string_view head) {
    const size_t end = head.find("\r\n");
    const std::string_view line = end == std::string_view::npos ? head : head.substr(0, end);
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start < line.size()) {
        size_t space = line.find(' ', start);
        if (space == std::string_view::npos) space = line.size();
        if (space > start) pieces.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    return HTTPRequestLine{std::string(pieces[0]), std::string(pieces[1])};
}

std::optional<std::string> queryValue(std::string_view name, std::string_view target) {
    const size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t equals = piece.find('=');
        if (piece.empty() || equals == std::string_view::npos) continue;
        if (piece.substr(0, equals) == name) return std::string(piece.substr(equals + 1));
    }
    return std::nullopt;
}

std::string httpResponseHead(std::string_view status, std::string_view contentType, uint64_t contentLength) {
    std::string head = "HTTP/1.1 ";
    head += status;
    head += "\r\nContent-Type: ";
    head += contentType;
    head += "\r\nContent-Length: ";
    head += std::to_string(contentLength);
    head += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return head;
}

void writeHTTPResponse(int socket, std::string_view status, std::string_view contentType,
                       std::string_view body) {
    // The connection is closed right after, so a failed send needs no report.
    if (sendAll(socket, httpResponseHead(status, contentType, body.size()))) sendAll(socket, body);
}

bool sendAll(int socket, std::string_view bytes) {
    return sendAll(socket, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == 0;
}

}  // namespace kavro
