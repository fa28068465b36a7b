// A driver, not a test: how much memory the receiving client takes to read
// (and refuse) hostile manifests of 32 MiB served over loopback, against a
// JSON tree of the same bytes as the reference. Each case runs in a child
// process of its own; its growth is the peak resident size during the read
// (VmHWM after resetting it) over the resident size before it. The body is
// built before the reset, so only the client's memory counts.
//   kavro_manifest_memory_driver
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/Socket.h"
#include "transfer/files/FileHTTPClient.h"

using namespace kavro;

namespace {

constexpr size_t mebibyte = 1 << 20;
constexpr size_t bodyBytes = FileManifestDocument::bodyLimitBytes;

// Kilobytes of a /proc/self/status field.
long statusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Entries of a path of `width` bytes each, padded with spaces to exactly `bodyBytes`.
std::string entries(size_t width) {
    std::string json = R"({"version":2,"mode":"path","items":[)";
    const std::string name(width, 'n');
    for (size_t i = 0; json.size() + width + 80 < bodyBytes; ++i) {
        if (i) json += ',';
        json += R"({"path":")" + name + std::to_string(i) + R"(","fullPath":"/x","size":0,"dir":1})";
    }
    json += "]}";
    json.resize(bodyBytes, ' ');
    return json;
}

std::string oneString() {
    std::string json = R"({"version":2,"mode":"path","items":[],"x":")";
    json.resize(bodyBytes - 2, 'x');
    return json + "\"}";
}

struct Case {
    std::string name;
    std::function<std::string()> body;
    std::string declaredLength;  // empty: the body's own
    size_t maxEntries;
    bool reference;  // a JSON tree of the body instead of the client
};

// Serves one answer on a loopback port from memory that is already resident.
class OneShotServer {
  public:
    explicit OneShotServer(const std::string& answer) : answer_(answer) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = ipv4SocketAddress(*parseIPv4("127.0.0.1"), 0);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            char request[4096];
            (void)::recv(client, request, sizeof request, 0);
            sendAll(client, reinterpret_cast<const uint8_t*>(answer_.data()), answer_.size());
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        });
    }
    ~OneShotServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    const std::string& answer_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void runCase(const Case& c) {
    const std::string body = c.body();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                               (c.declaredLength.empty() ? std::to_string(body.size()) : c.declaredLength) +
                               "\r\nConnection: close\r\n\r\n" + body;
    OneShotServer server(answer);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKilobytes("VmRSS");
    std::string outcome;
    if (c.reference) {
        try {
            const auto tree = nlohmann::json::parse(body);
            outcome = "parsed, " + std::to_string(tree["items"].size()) + " items";
        } catch (const std::exception& error) {
            outcome = error.what();
        }
    } else {
        FileHTTPClient client;
        FileTransferCancellationToken token;
        try {
            const auto document =
                client.fetchManifest("http://127.0.0.1:" + std::to_string(server.port()) + "/manifest",
                                     "127.0.0.1", token, {"127.0.0.1", server.port()}, c.maxEntries);
            outcome = "accepted, " + std::to_string(document.items.size()) + " items";
        } catch (const std::exception& error) {
            outcome = error.what();
        }
    }
    const long peak = statusKilobytes("VmHWM");
    std::printf("%-58s growth %7.1f MB  %s\n", c.name.c_str(), (peak - before) / 1024.0, outcome.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    const std::vector<Case> cases = {
        {"32 MiB, 16-byte paths, offer of 200000 items", [] { return entries(16); }, "", 200000, false},
        {"32 MiB, 16-byte paths, offer of 3 items", [] { return entries(16); }, "", 3, false},
        {"32 MiB, 1-byte paths, offer of 200000 items", [] { return entries(1); }, "", 200000, false},
        {"32 MiB, one string", oneString, "", 200000, false},
        {"declared 32 MiB + 1", [] { return std::string(); }, std::to_string(bodyBytes + 1), 200000, false},
        {"reference: a JSON tree of 32 MiB, 16-byte paths", [] { return entries(16); }, "", 0, true},
        {"reference: a JSON tree of 32 MiB, 1-byte paths", [] { return entries(1); }, "", 0, true},
    };
    for (const auto& c : cases) {
        const pid_t child = ::fork();
        if (child == 0) {
            runCase(c);
            std::_Exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return 0;
}
