// Another account's program on the machine that takes an abstract socket name
// before its owner does: it binds the name given (without the leading "@"),
// says "listening", and for every connection it receives prints
// "connection bytes=<n>" with what arrived within a second, then closes it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <abstract name>\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) return 2;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    while (true) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        size_t received = 0;
        char buffer[4096];
        pollfd ready{connection, POLLIN, 0};
        while (::poll(&ready, 1, 1000) > 0) {
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
        std::printf("connection bytes=%zu\n", received);
        std::fflush(stdout);
        ::close(connection);
    }
}
