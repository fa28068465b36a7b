#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/ProcessRunner.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "platform/linux/system/ProcfsProcessTable.h"
#include "support/TemporaryDirectory.h"

extern char** environ;

namespace kavro::test {
namespace {

constexpr const char* probeVariable = "KAVRO_TEST_PROBE_PID";

// A child running a copy of sleep named like our executable.
class SleepingKavro {
  public:
    explicit SleepingKavro(const TemporaryDirectory& folder) {
        path_ = folder.file("bin/kavro");
        std::filesystem::create_directories(folder.file("bin"));
        std::filesystem::copy_file("/bin/sleep", path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        char* argv[] = {path_.data(), const_cast<char*>("30"), const_cast<char*>("5"), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    ~SleepingKavro() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }
    void reap() {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string path_;
    pid_t pid_ = -1;
};

// The table sees the new image once the child has replaced itself; the
// arguments appear a moment after the executable during that replacement.
bool waitForExecutable(const platform::ProcessTable& table, pid_t pid, const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        auto info = table.process(pid);
        if (info && info->executablePath == path && !info->arguments.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcfsProcessTable, DescribesProcesses) {
    platform::ProcfsProcessTable table;
    auto own = table.process(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->uid, ::getuid());
    EXPECT_EQ(own->executablePath, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_FALSE(own->arguments.empty());
    auto ids = table.processIDs();
    ASSERT_TRUE(ids);
    EXPECT_NE(std::find(ids->begin(), ids->end(), ::getpid()), ids->end());
    EXPECT_FALSE(table.isAlive(0));
    EXPECT_FALSE(table.isAlive(-1));
    EXPECT_FALSE(table.process(0));
    EXPECT_FALSE(table.activate(::getpid()));
    EXPECT_EQ(platform::executablePathWithoutDeletedMark("/opt/kavro/bin/kavro (deleted)"),
              "/opt/kavro/bin/kavro");
}

TEST(ProcfsProcessTable, SignalsOnlyTheNamedExecutable) {
    platform::ProcfsProcessTable table;
    TemporaryDirectory folder;
    SleepingKavro child(folder);
    ASSERT_TRUE(waitForExecutable(table, child.pid(), child.path()));
    auto info = table.process(child.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->arguments, (std::vector<std::string>{child.path(), "30", "5"}));

    EXPECT_FALSE(table.signal(child.pid(), SIGTERM, "sleep"));
    EXPECT_TRUE(table.isAlive(child.pid()));
    EXPECT_TRUE(table.signal(child.pid(), SIGTERM, "kavro"));
    // Ended but not reaped: gone for the table, although signal 0 still reaches it.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !table.isAlive(child.pid());
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(::kill(child.pid(), 0), 0);
    EXPECT_FALSE(table.process(child.pid()));
    EXPECT_FALSE(table.signal(child.pid(), SIGKILL, "kavro"));
    child.reap();
}

// Run as another user: a root process still counts as alive (EPERM), but its executable stays hidden.
TEST(ProcfsProcessTable, OtherUsersProcessesAreAliveButOpaque) {
    if (const char* probe = std::getenv(probeVariable)) {
        platform::ProcfsProcessTable table;
        int32_t pid = static_cast<int32_t>(std::atoi(probe));
        ASSERT_NE(::getuid(), 0u);
        EXPECT_TRUE(table.isAlive(pid));
        auto info = table.process(pid);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->uid, 0u);
        EXPECT_EQ(info->executablePath, "");
        EXPECT_FALSE(table.signal(pid, SIGTERM, "kavro_startup_tests"));
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a probe as another user";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(probeVariable) + "=" + std::to_string(::getpid()));
    ProcessOptions options;
    options.environment = environment;
    ProcessResult result =
        runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    std::filesystem::canonical("/proc/self/exe").string(),
                    std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                   options);
    std::string output = result.standardOutput + result.standardError;
    if (!contains(output, "[==========]")) GTEST_SKIP() << "cannot run the probe as nobody: " << output;
    EXPECT_EQ(result.exitStatus, 0) << output;
}

TEST(ProcfsProcessTable, ReadsTheKernelsSocketTables) {
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 01004D0A:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 91234 1 "
        "0\n"
        "   1: 0100007F:9C40 0200007F:1770 01 00000000:00000000 00:00000000 00000000     0        0 91235 1 "
        "0\n"
        "   2: garbage\n"
        "   3: 0100007F:XYZ0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 91236 1 "
        "0\n";
    EXPECT_EQ(platform::parseProcNetSockets(tcp, false),
              (std::vector<platform::ProcNetSocket>{{{htonl(0x0A4D0001), 0, 0, 0}, 5000, 0x0A, 65534, 91234},
                                                    {{htonl(0x7F000001), 0, 0, 0}, 40000, 0x01, 0, 91235}}));
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue "
        "rx_queue "
        "tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:1770 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000        0 777 1 0\n"
        "   1: 0000000000000000FFFF00000100007F:1392 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 778 1 0\n";
    EXPECT_EQ(platform::parseProcNetSockets(tcp6, true),
              (std::vector<platform::ProcNetSocket>{
                  {{0, 0, 0, 0}, 6000, 0x0A, 1000, 777},
                  {{0, 0, htonl(0xFFFF), htonl(0x7F000001)}, 5010, 0x0A, 0, 778}}));
}

// A socket of this process (or of a child it handed one to) on a loopback port.
int boundSocket(int type, const char* address, bool listening, bool inheritable = false) {
    const int family = std::string(address).find(':') == std::string::npos ? AF_INET : AF_INET6;
    const int fd = ::socket(family, type | (inheritable ? 0 : SOCK_CLOEXEC), 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

TEST(ProcfsProcessTable, FindsWhoHoldsAPort) {
    using platform::PortProtocol;
    platform::ProcfsProcessTable table;
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    auto holderPID = [&](PortProtocol protocol, uint16_t port) -> int32_t {
        const auto holder = table.portHolder(protocol, "127.0.0.1", port);
        if (!holder) return 0;
        EXPECT_EQ(holder->uid, ::getuid());
        EXPECT_EQ(holder->userName, account->pw_name);
        return holder->process ? holder->process->pid : -1;
    };
    struct Case {
        const char* name;
        int type;
        const char* address;
        bool listening;
        bool held;
    };
    const Case cases[] = {
        {"TCP listening on the address", SOCK_STREAM, "127.0.0.1", true, true},
        {"TCP listening on any address", SOCK_STREAM, "0.0.0.0", true, true},
        {"TCP listening on any IPv6 address", SOCK_STREAM, "::", true, true},
        {"TCP bound, not listening", SOCK_STREAM, "127.0.0.1", false, false},
        {"UDP on the address", SOCK_DGRAM, "127.0.0.1", false, true},
        {"UDP on any address", SOCK_DGRAM, "0.0.0.0", false, true},
        {"TCP listening on another address", SOCK_STREAM, "127.0.0.2", true, false},
    };
    for (const auto& c : cases) {
        const int fd = boundSocket(c.type, c.address, c.listening);
        const auto protocol = c.type == SOCK_STREAM ? PortProtocol::tcp : PortProtocol::udp;
        EXPECT_EQ(holderPID(protocol, portOf(fd)), c.held ? ::getpid() : 0) << c.name;
        ::close(fd);
    }

    // A socket handed to a child and closed here belongs to the child.
    TemporaryDirectory folder;
    const int fd = boundSocket(SOCK_STREAM, "127.0.0.1", true, true);
    const uint16_t port = portOf(fd);
    SleepingKavro child(folder);
    ::close(fd);
    ASSERT_TRUE(waitForExecutable(table, child.pid(), child.path()));
    const auto holder = table.portHolder(PortProtocol::tcp, "127.0.0.1", port);
    ASSERT_TRUE(holder && holder->process);
    EXPECT_EQ(holder->process->pid, child.pid());
    EXPECT_EQ(holder->process->executablePath, child.path());
}

}  // namespace
}  // namespace kavro::test
