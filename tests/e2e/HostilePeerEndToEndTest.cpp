// A peer that floods or stalls the controlled side: the headless kavro
// executable on a private Xvfb in one network namespace, a session started
// by the RemoteController driver in the other, whose own input and clipboard
// channels stay quiet; this test then speaks on the input and clipboard ports
// from the controller's end (its thread enters that namespace) as a broken or
// hostile controller would. What it checks is what the user would notice:
// the pointer still follows, memory stays bounded, and a stop ends the
// session at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/ProcessRunner.h"
#include "base/Socket.h"
#include "model/ClipboardMessageType.h"
#include "support/PaintedDisplayLinkTest.h"
#include "support/net/ReadExactly.h"
#include "wire/ClipboardPacket.h"
#include "wire/InputPacketStreamFramer.h"
#include "wire/LittleEndian.h"

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
const std::string controllerPath = KAVRO_REMOTE_CONTROLLER;
constexpr double stepSeconds = 30;
using SteadyClock = std::chrono::steady_clock;

// Resident memory of a process, in bytes (0 once it is gone).
int64_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// The largest resident size of a process while it lasts, sampled on a thread of its own.
class MemoryWatch {
  public:
    explicit MemoryWatch(pid_t pid) : pid_(pid), baseline_(residentBytes(pid)) {
        sampler_ = std::thread([this] {
            while (!done_) {
                peak_ = std::max<int64_t>(peak_, residentBytes(pid_));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~MemoryWatch() { finish(); }
    void finish() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    int64_t baseline() const { return baseline_; }
    int64_t peak() const { return peak_; }

  private:
    pid_t pid_;
    int64_t baseline_;
    std::atomic<int64_t> peak_{0};
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

// A connection from this thread's namespace to the controlled side, blocking.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = ipv4SocketAddress(*parseIPv4(NetworkNamespacePair::peerAddress), port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    (void)setSocketTimeout(fd, SO_RCVTIMEO, 10000);
    return fd;
}

Bytes records(const std::vector<InputPacket>& packets) {
    Bytes bytes;
    for (const auto& packet : packets) {
        const Bytes one = encodeInputPacket(packet);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// A 1024 x 1024 Windows bitmap of 32 bits per pixel: 4 MiB of pixels behind its header.
ClipboardPacket bitmapPacket(uint64_t id) {
    constexpr uint32_t side = 1024;
    Bytes dib;
    for (uint32_t field : {40u, side, side}) appendUInt32LE(dib, field);
    appendUInt16LE(dib, 1);   // planes
    appendUInt16LE(dib, 32);  // bits per pixel
    for (uint32_t field : {0u, 4 * side * side, 0u, 0u, 0u, 0u}) appendUInt32LE(dib, field);
    dib.resize(40 + 4 * side * side, 0x5A);
    ClipboardPacket packet;
    packet.header.rawType = static_cast<uint32_t>(ClipboardMessageType::dib);
    packet.header.transferID = id;
    packet.header.totalSize = dib.size();
    packet.header.payloadSize = static_cast<uint32_t>(dib.size());
    packet.payload = std::move(dib);
    return packet;
}

class HostilePeerEndToEndTest : public PaintedDisplayLinkTest {
  protected:
    void SetUp() override {
        PaintedDisplayLinkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The address sanitizer keeps freed memory aside (256 MB by default) before reusing it:
        // what is measured here is what kavro holds, not that.
        controlled = links->spawn(
            links->peerName(), {"env", "DISPLAY=" + xvfb->display(), "KAVRO_HEADLESS=1",
                                "KAVRO_DIAGNOSTIC_MODE=1", "ASAN_OPTIONS=quarantine_size_mb=1", kavroPath});
        controller = links->spawn(links->localName(), {"env", "KAVRO_DIAGNOSTIC_MODE=1", controllerPath,
                                                       "--quiet-input-clipboard"});
        ASSERT_TRUE(controlled->started() && controller->started());
        const auto locked = controlled->waitFor("primary UI lock acquired pid=", stepSeconds);
        ASSERT_TRUE(locked) << controlled->transcript();
        kavroPID = std::stoi(locked->text.substr(locked->text.find("pid=") + 4));
        ASSERT_TRUE(controller->waitFor("E2E STATE PEER_FOUND NONE", stepSeconds))
            << controller->transcript();
        controller->send("press");
        ASSERT_TRUE(controlled->waitFor("-> CONNECTED_CONTROLLED/CONTROLLED", stepSeconds))
            << controlled->transcript();
        ASSERT_TRUE(controlled->waitFor("[INPUT][SERVER] [bg] listening generation=", stepSeconds));
        ASSERT_TRUE(controlled->waitFor("[CLIP][TCP] [bg] listening generation=", stepSeconds));
        // From here on this thread's sockets leave from the controller's address.
        ASSERT_TRUE(links->enterLocal());
    }
    void TearDown() override {
        if (controller) {
            controller->send("quit");
            controller->finish(20);
        }
        if (controlled && kavroPID > 0) {
            ::kill(kavroPID, SIGTERM);
            EXPECT_EQ(controlled->finish(20), 0) << controlled->transcript().substr(0, 20000);
        }
    }

    // The controller stops the session: the time until the controlled side's session has ended
    // (its line read here), the 350 ms the controlled side gives a stop to be taken back included.
    std::optional<SteadyClock::duration> stopSession() {
        const size_t from = controlled->lines().size();
        const auto pressed = SteadyClock::now();
        controller->send("press");
        const auto ended = controlled->waitFor("-> PEER_FOUND/NONE", stepSeconds, from);
        if (!ended || !controlled->waitFor("action=grace-350ms", 1, from)) return std::nullopt;
        return ended->time - pressed;
    }

    // While a peer floods the session (from `flood`, on `fd`): the controller's stop ends the
    // session at once (a second on a quiet machine; a stop stuck behind the flood took minutes, so
    // the bound leaves room for a busy one); then the flood ends and memory is no longer watched.
    void expectPromptStop(std::thread& flood, int fd, MemoryWatch& memory) {
        const auto stop = stopSession();
        ::shutdown(fd, SHUT_RDWR);
        flood.join();
        ::close(fd);
        memory.finish();
        ASSERT_TRUE(stop) << controlled->transcript().substr(0, 20000);
        EXPECT_LT(*stop, std::chrono::seconds(5));
    }

    // The pointer on the controlled screen, as xdotool reads it.
    std::string pointer() {
        ProcessOptions options;
        options.environment = std::vector<std::string>{"DISPLAY=" + xvfb->display(), "PATH=/usr/bin:/bin"};
        options.timeoutSeconds = 10;
        const auto out = runProcess({"xdotool", "getmouselocation"}, options);
        std::smatch match;
        if (!std::regex_search(out.standardOutput, match, std::regex("x:([0-9]+) y:([0-9]+)"))) return "";
        return match[1].str() + "," + match[2].str();
    }
    bool pointerReaches(const std::string& where, double seconds) {
        const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
        while (SteadyClock::now() < deadline) {
            if (pointer() == where) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::unique_ptr<ChildProcess> controlled;
    std::unique_ptr<ChildProcess> controller;
    pid_t kavroPID = -1;
};

TEST_F(HostilePeerEndToEndTest, InputFloodsNeitherStallThePointerNorGrowMemoryNorHoldUpAStop) {
    const int fd = connectTo(5000);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sendAll(fd, records({{100, 0x494E5031, 0, 1, 0}}).data(), 24), 0);
    ASSERT_EQ(readExactly(fd, 24).size(), 24u) << "the hello is acknowledged";

    // The largest wheel record, then a pointer move: the move lands within 5 s.
    ProcessOptions options;
    options.environment = std::vector<std::string>{"DISPLAY=" + xvfb->display(), "PATH=/usr/bin:/bin"};
    ASSERT_TRUE(runProcess({"xdotool", "mousemove", "10", "10"}, options).succeeded());
    ASSERT_TRUE(pointerReaches("10,10", 5));
    const Bytes wheelThenMove = records({{3, 0, 0, INT32_MAX, 0}, {1, 200, 150, 0, 0}});
    ASSERT_EQ(sendAll(fd, wheelThenMove.data(), wheelThenMove.size()), 0);
    EXPECT_TRUE(pointerReaches("200,150", 5)) << controlled->transcript().substr(0, 20000);

    // Two million key records as fast as they go: the controlled side takes them only as fast
    // as it posts them, so its memory stays where it was.
    MemoryWatch memory(kavroPID);
    std::atomic<size_t> sent{0};
    std::thread flood([&] {
        std::vector<InputPacket> batch;
        for (int i = 0; i < 4096; ++i) batch.push_back({4, 0x1E, 0, 0x41, i % 2 == 0 ? 1 : 0});
        const Bytes bytes = records(batch);
        for (size_t total = 0; total < 2000000; total += batch.size()) {
            if (sendAll(fd, bytes.data(), bytes.size()) != 0) return;
            sent += batch.size();
        }
    });
    const auto floodStart = SteadyClock::now();
    while (sent < 2000000 && SteadyClock::now() - floodStart < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(sent.load(), 100000u) << controlled->transcript().substr(0, 20000);

    // A stop while the injector is still busy ends the session at once.
    expectPromptStop(flood, fd, memory);
    EXPECT_LT(memory.peak() - memory.baseline(), 100 << 20)
        << "baseline " << memory.baseline() << " peak " << memory.peak() << " after " << sent << " records";
}

TEST_F(HostilePeerEndToEndTest, AStalledClipboardConnectionIsReplacedAndPictureFloodsStayBounded) {
    // A 16 MiB packet begun with 1 MiB of it, then silence.
    const int stalled = connectTo(5002);
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(readExactly(stalled, 40).size(), 40u);
    ClipboardPacket large;
    large.header.rawType = static_cast<uint32_t>(ClipboardMessageType::dib);
    large.header.transferID = 1;
    large.header.totalSize = large.header.payloadSize = ClipboardPacketHeader::payloadLimit;
    large.payload.assign(ClipboardPacketHeader::payloadLimit, 1);
    Bytes begun = large.encode();
    begun.resize(40 + (1u << 20));
    ASSERT_EQ(sendAll(stalled, begun.data(), begun.size()), 0);

    // The controller's next connection takes over within 5 s.
    const int fd = connectTo(5002);
    ASSERT_GE(fd, 0);
    const auto asked = SteadyClock::now();
    EXPECT_EQ(readExactly(fd, 40).size(), 40u);
    EXPECT_LT(SteadyClock::now() - asked, std::chrono::seconds(5));
    EXPECT_TRUE(controlled->waitFor("reason=replaced by a new connection", stepSeconds));
    ::close(stalled);

    // 150 pictures of 4 MiB as fast as they go, and a stop behind them.
    MemoryWatch memory(kavroPID);
    std::atomic<int> pictures{0};
    std::thread flood([&] {
        for (uint64_t id = 1; id <= 150; ++id) {
            const Bytes bytes = bitmapPacket(id).encode();
            if (sendAll(fd, bytes.data(), bytes.size()) != 0) return;
            ++pictures;
        }
    });
    ASSERT_TRUE(controlled->waitFor("[CLIP][RECV] [bg] image flag=0 wire_bytes=4194344", stepSeconds))
        << controlled->transcript().substr(0, 20000);
    const auto floodStart = SteadyClock::now();
    while (pictures < 40 && SteadyClock::now() - floodStart < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    expectPromptStop(flood, fd, memory);
    // Under 300 MB for a process that idles at about 60 MB (the sanitized build idles near
    // 300 MB, so the bound is on the growth).
    EXPECT_LT(memory.peak() - memory.baseline(), int64_t{240} << 20)
        << "baseline " << memory.baseline() << " peak " << memory.peak() << " after " << pictures
        << " pictures";
}

}  // namespace
}  // namespace kavro::test
