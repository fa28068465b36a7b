// A connection whose X server goes away is marked broken and can be closed;
// the process goes on, also when the server goes away while the connection is
// being opened, which is a failed opening that leaves no descriptor behind. Connections opened on many
// threads may first use extensions at the same moment.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11DisplayLoss.h"
#include "support/x11/XvfbDisplay.h"

// After the test framework: Xlib's macros would rewrite its names.
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

namespace kavro::test {
namespace {

TEST(X11ConnectionTest, SurvivesItsServer) {
    auto server = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(*server);
    std::string error;
    auto connection = platform::X11Connection::open(error);
    ASSERT_TRUE(connection) << error;
    EXPECT_TRUE(connection->checked([&] { XNoOp(connection->display()); }));

    server.reset();
    EXPECT_FALSE(connection->checked([&] { XNoOp(connection->display()); }));
    EXPECT_TRUE(connection->isBroken());
    connection.reset();  // closing it does not end the process
    SUCCEED();
}

// A toolkit that opens its own display replaces the process's protocol error
// handler with one that swallows errors; taking the display back must let
// `checked` see a failed request again.
TEST(X11ConnectionTest, SeesProtocolErrorsAfterAToolkitReplacedTheHandler) {
    XvfbDisplay server(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(server);
    std::string error;
    auto connection = platform::X11Connection::open(error);
    ASSERT_TRUE(connection) << error;
    Display* display = connection->display();
    const auto mapMissingWindow = [&] { XMapWindow(display, 0x7fffff); };
    EXPECT_FALSE(connection->checked(mapMissingWindow));

    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    platform::X11Connection::surviveServerLoss(nullptr);
    EXPECT_FALSE(connection->checked(mapMissingWindow));
    EXPECT_TRUE(connection->checked([&] { XNoOp(display); }));
}

// An X server of one screen that answers the connection setup and every request
// a connection makes while it opens, and goes away (closes the connection
// unanswered) when the client's `vanishAt`-th request arrives; 0: before the
// setup's answer.
class VanishingXServer {
  public:
    explicit VanishingXServer(int vanishAt) : vanishAt_(vanishAt) {
        ::mkdir("/tmp/.X11-unix", 01777);
        // Xlib tries the abstract name first, then the path: both are this server's.
        for (int number = 300 + ::getpid() % 500; number < 1000 && number_ < 0; ++number) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            const int onPath = listenAt(path, false);
            if (onPath < 0) continue;
            const int abstract = listenAt(path, true);
            if (abstract < 0) {
                ::close(onPath);
                ::unlink(path.c_str());
                continue;
            }
            number_ = number;
            path_ = path;
            listeners_[0] = onPath;
            listeners_[1] = abstract;
        }
        if (number_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~VanishingXServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int listener : listeners_) {
            if (listener >= 0) ::close(listener);
        }
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool listening() const { return number_ >= 0; }
    std::string display() const { return ":" + std::to_string(number_); }
    int requestsSeen() const { return requests_.load(); }

  private:
    static int listenAt(const std::string& path, bool abstract) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        const auto size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    bool readExactly(int fd, void* data, size_t size) {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            pollfd ready{fd, POLLIN, 0};
            if (stop_ || ::poll(&ready, 1, 100) < 0) return false;
            if (!(ready.revents & (POLLIN | POLLHUP))) continue;
            const ssize_t got = ::read(fd, bytes, size);
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }
    static void put16(std::vector<uint8_t>& out, uint16_t value) {
        out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8)});
    }
    static void put32(std::vector<uint8_t>& out, uint32_t value) {
        out.insert(out.end(),
                   {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
    }
    // A little-endian client's accepted setup: one 320x240 TrueColor screen, no extensions.
    static std::vector<uint8_t> setupReply() {
        std::vector<uint8_t> data;
        put32(data, 1);         // release
        put32(data, 0x200000);  // resource-id base
        put32(data, 0x1fffff);  // resource-id mask
        put32(data, 0);         // motion buffer
        put16(data, 12);        // vendor length
        put16(data, 0xffff);    // maximum request length
        data.insert(data.end(), {1, 1, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0});
        for (char c : std::string("vanishing-x")) data.push_back(uint8_t(c));
        data.push_back(0);
        data.insert(data.end(), {24, 32, 32, 0, 0, 0, 0, 0});  // the pixmap format
        put32(data, 0x100);                                    // root
        put32(data, 0x20);                                     // colormap
        put32(data, 0xffffff);
        put32(data, 0);
        put32(data, 0);  // input masks
        for (uint16_t value : {320, 240, 85, 64, 1, 1}) put16(data, value);
        put32(data, 0x21);  // root visual
        data.insert(data.end(), {0, 0, 24, 1});
        data.insert(data.end(), {24, 0});
        put16(data, 1);
        put32(data, 0);
        put32(data, 0x21);
        data.insert(data.end(), {4, 8});
        put16(data, 256);
        for (uint32_t mask : {0xff0000u, 0xff00u, 0xffu, 0u}) put32(data, mask);
        std::vector<uint8_t> reply{1, 0};
        put16(reply, 11);
        put16(reply, 0);
        put16(reply, static_cast<uint16_t>(data.size() / 4));
        reply.insert(reply.end(), data.begin(), data.end());
        return reply;
    }
    // The core requests with a reply that an opening or a sync sends; an empty reply answers each.
    static bool hasReply(uint8_t opcode) {
        for (uint8_t withReply : {3, 14, 15, 16, 17, 20, 38, 43, 44, 98, 99, 101, 119}) {
            if (opcode == withReply) return true;
        }
        return false;
    }
    void serve() {
        int client = -1;
        for (int waited = 0; client < 0 && waited < 300 && !stop_; ++waited) {
            pollfd ready[2] = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
            if (::poll(ready, 2, 100) <= 0) continue;
            client =
                ::accept4(ready[0].revents ? listeners_[0] : listeners_[1], nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0) return;
        uint8_t setup[12];
        if (vanishAt_ > 0 && readExactly(client, setup, sizeof setup)) {
            const size_t nameSize = setup[6] | setup[7] << 8;
            const size_t dataSize = setup[8] | setup[9] << 8;
            std::vector<uint8_t> authority(((nameSize + 3) & ~size_t{3}) + ((dataSize + 3) & ~size_t{3}));
            const auto reply = setupReply();
            if (readExactly(client, authority.data(), authority.size()) &&
                ::write(client, reply.data(), reply.size()) == ssize_t(reply.size())) {
                answerUntilVanishing(client);
            }
        }
        ::close(client);
    }
    void answerUntilVanishing(int client) {
        for (uint16_t sequence = 1;; ++sequence) {
            uint8_t header[4];
            if (!readExactly(client, header, sizeof header)) return;
            std::vector<uint8_t> rest((header[2] | header[3] << 8) * 4 - 4);
            if (!readExactly(client, rest.data(), rest.size())) return;
            if (++requests_ == vanishAt_) return;
            if (!hasReply(header[0])) continue;
            std::vector<uint8_t> reply(32, 0);
            reply[0] = 1;
            reply[2] = uint8_t(sequence);
            reply[3] = uint8_t(sequence >> 8);
            if (::write(client, reply.data(), reply.size()) != ssize_t(reply.size())) return;
        }
    }

    const int vanishAt_;
    int number_ = -1;
    std::string path_;
    int listeners_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The process's sockets (an opening as root also keeps a network namespace of its own open).
int openSockets() {
    int count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "socket:", 7) == 0)
                ++count;
        }
        ::closedir(folder);
    }
    return count;
}

// Xlib ends the process when the server goes away during XOpenDisplay or before
// a connection's own exit handler is in place, unless the opening guards both:
// whichever request of the opening (and of the first use) meets the loss, the
// opening fails (no loss of a connection: nothing is reported) or gives a
// connection that is broken and reports its loss, and the process goes on.
// Neither leaves a descriptor behind once the connection is closed.
TEST(X11ConnectionTest, SurvivesItsServerGoingAwayWhileConnecting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int vanishAt = 0; vanishAt <= 14; ++vanishAt) {
        SCOPED_TRACE("the server goes away at request " + std::to_string(vanishAt));
        EXPECT_EXIT(
            {
                std::atomic<int> losses{0};
                platform::X11DisplayLossMonitor monitor(true);
                monitor.setLossHandler([&](const platform::DisplayLoss&) { ++losses; });
                const int before = openSockets();
                bool opened = false;
                bool answered = false;
                bool broken = false;
                {
                    VanishingXServer server(vanishAt);
                    if (!server.listening()) std::_Exit(2);
                    ::setenv("DISPLAY", server.display().c_str(), 1);
                    std::string error;
                    auto connection = platform::X11Connection::open(error);
                    opened = connection != nullptr;
                    answered = opened && connection->checked([&] { XNoOp(connection->display()); });
                    broken = opened && connection->isBroken();
                    connection.reset();  // closing may meet the loss too
                }
                monitor.setLossHandler(nullptr);
                // The server's own sockets are closed by now as well.
                if (openSockets() != before) std::_Exit(4);
                // A failed opening reports nothing; an opened one was either answered throughout or is
                // broken and said so.
                if (!opened) std::_Exit(losses == 0 ? 0 : 3);
                if (vanishAt == 0) std::_Exit(5);  // refused before it was set up
                std::_Exit(answered != (broken && losses > 0) ? 0 : 3);
            },
            testing::ExitedWithCode(0), "");
    }
}

// Xlib's extension libraries create a process-wide record the first time any
// display uses an extension, unguarded: two threads doing so at once each
// create one and one is lost (the leak checker reports it when the process ends).
TEST(X11ConnectionTest, ThreadsFirstUsingExtensionsAtOnceShareTheirRecords) {
    XvfbDisplay server(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(server);
    constexpr int threadCount = 16;
    std::atomic<int> opened{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            auto connection = platform::X11Connection::open(error);
            ++opened;
            while (opened.load() < threadCount) std::this_thread::yield();
            if (!connection) return;
            int event = 0;
            int errorBase = 0;
            const bool present = i % 2 ? XScreenSaverQueryExtension(connection->display(), &event, &errorBase)
                                       : XRRQueryExtension(connection->display(), &event, &errorBase);
            if (present) ++answered;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), threadCount);
}

}  // namespace
}  // namespace kavro::test
