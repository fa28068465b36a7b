#include "ScriptedHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transfer/files/HTTPMessage.h"

namespace kavro::test {

ScriptedHTTPServer::ScriptedHTTPServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

void ScriptedHTTPServer::answer(const std::string& target, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[target] = std::move(answer);
}

void ScriptedHTTPServer::answerOK(const std::string& target, const std::string& body,
                                  const std::string& contentType) {
    answer(target, {httpResponseHead("200 OK", contentType, body.size()) + body});
}

std::vector<std::string> ScriptedHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedHTTPServer::serve() {
    while (!stopping_) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        const auto head = readRequestHead(client);
        const auto line = head ? splitRequestLine(*head) : std::nullopt;
        Answer answer{httpResponseHead("404 Not Found", "text/plain", 9) + "not found"};
        if (line) {
            std::lock_guard lock(mutex_);
            requests_.push_back(line->target);
            const auto found = answers_.find(line->target);
            if (found != answers_.end()) answer = found->second;
        }
        if (answer.beforeAnswer) answer.beforeAnswer();
        if (answer.oneBytePerSend) {
            for (char c : answer.bytes) sendAll(client, std::string(1, c));
        } else {
            sendAll(client, answer.bytes);
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
    }
}

}  // namespace kavro::test
