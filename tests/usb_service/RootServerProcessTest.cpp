// The real root service as a child process, reached over its socket: who is
// admitted, what it answers, what it refuses, and when it ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "platform/ServiceChannel.h"
#include "support/RootServerChild.h"
#include "support/TemporaryDirectory.h"
#include "support/TestChildProcess.h"
#include "support/fakes/FakeUSBSysfs.h"
#include "usb_service/USBServerProtocol.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro::test {
namespace {

// Raw bytes to the service: whether it closed the connection without a word.
bool closesAfter(const std::string& socketPath, const std::string& bytes, bool closeOwnSide = false) {
    const int fd = connectBare(socketPath);
    if (fd < 0) return false;
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (closeOwnSide) ::shutdown(fd, SHUT_WR);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    // Closed with our bytes unread, the socket is reset rather than shut.
    const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
    ::close(fd);
    return closed;
}

std::string frameOfLength(uint32_t length, const std::string& body) {
    std::string frame;
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(length >> shift));
    return frame + body;
}

class RootServerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = RootServerChild::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        // Other users reach the socket below it.
        ::chmod(root.path().c_str(), 0755);
    }
    std::unique_ptr<RootServerChild> startServer(bool admitThisProcess = true,
                                                 std::vector<std::string> prefix = {}) {
        return std::make_unique<RootServerChild>(RootServerChild::Options{
            KAVRO_EXECUTABLE_PATH, root.path(), root.file("logs"), admitThisProcess, std::move(prefix)});
    }
    static Json ping() { return encodeUSBServerRequest({USBServerCall::ping, false, ""}); }

    TemporaryDirectory root;
    FakeUSBSysfs sysfs{root.path()};
};

TEST_F(RootServerProcessTest, AdmittedClientGetsTheStatusDocument) {
    sysfs.addDevice("1-2", "067b", "27a5", {"kvusb9"});
    auto server = startServer();
    ASSERT_TRUE(server->waitUntilReady()) << server->log();
    const Exchange result = requestOnce(server->socketPath(), ping());
    ASSERT_TRUE(result.reply) << result.error << server->log();
    auto reply = decodeUSBServerReply(USBServerCall::ping, *result.reply);
    ASSERT_TRUE(reply);
    auto status = decodeKAVROUSBServerStatus(reply->statusData);
    ASSERT_TRUE(status) << reply->statusData;
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->pid, server->pid());
    EXPECT_EQ(status->euid, 0u);
    EXPECT_TRUE(status->usbPresent);
    EXPECT_EQ(status->bsdNames, (std::vector<std::string>{"kvusb9"}));
    EXPECT_EQ(status->version, "20260825.5");

    // The policy call writes the keep-alive marker below the system root.
    const Exchange policy = requestOnce(
        server->socketPath(), encodeUSBServerRequest({USBServerCall::setLaunchAtLoginEnabled, true, ""}));
    ASSERT_TRUE(policy.reply);
    auto policyReply = decodeUSBServerReply(USBServerCall::setLaunchAtLoginEnabled, *policy.reply);
    ASSERT_TRUE(policyReply);
    EXPECT_TRUE(policyReply->ok) << policyReply->message;
    EXPECT_EQ(policyReply->message, "launch policy updated enabled=1");
    EXPECT_TRUE(decodeUSBServerStatus(policyReply->statusData).launchAtLoginEnabled);

    const std::string log = server->log();
    for (const char* line : {
             "[INFO] [SERVER][ROOT] [root-server] launch version=20260825.5 pid=",
             "[INFO] [SERVER][DIAG] [root-server] stage=SERVICE:S01 root-server-process-start pid=",
             "[INFO] [SERVER][DIAG] [root-server] stage=SERVICE:S02 usb-monitor-started",
             "[INFO] [SERVER] [root-server] unified root service ready version=20260825.5 "
             "service=com.brenlow.kavro.usb-server responsibilities=usb-rndis-refresh",
             "[INFO] [USB][STATUS] [root-server] count=1 bsd=kvusb9 source=descendant",
         }) {
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    }
    EXPECT_TRUE(
        contains(log, "[INFO] [XPC][SECURITY] [root-server] accepted pid=" + std::to_string(::getpid())))
        << log;
}

TEST_F(RootServerProcessTest, ClientsThatAreNotKavroOrNotTheConsoleUserAreRefused) {
    auto server = startServer(false);
    ASSERT_TRUE(server->waitUntilReady()) << server->log();
    // This test program is not kavro.
    const Exchange refused = requestOnce(server->socketPath(), ping());
    EXPECT_FALSE(refused.reply);
    EXPECT_TRUE(refused.interrupted);
    EXPECT_TRUE(
        server->waitForLog("[WARN] [XPC][SECURITY] [root-server] rejected pid=" + std::to_string(::getpid())))
        << server->log();
    server.reset();

    // The right program run by a user who is neither root nor at the console.
    server = startServer(true);
    ASSERT_TRUE(server->waitUntilReady()) << server->log();
    const std::string socketPath = server->socketPath();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(closesAfter(socketPath, platform::encodeServiceFrame(ping())) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(server->waitForLog("rejected pid=" + std::to_string(child))) << server->log();
    // Still serving.
    EXPECT_TRUE(requestOnce(socketPath, ping()).reply);
}

TEST_F(RootServerProcessTest, BadMessagesCloseOnlyTheirConnection) {
    auto server = startServer();
    ASSERT_TRUE(server->waitUntilReady()) << server->log();
    const std::string socketPath = server->socketPath();
    struct Case {
        const char* what;
        std::string bytes;
        bool closeOwnSide;
        const char* logged;
    };
    const Case cases[] = {
        {"oversized", frameOfLength(0x01000000, "{}"), false, "reason=message length 16777216 out of range"},
        {"just above the limit", frameOfLength(64 * 1024 + 1, ""), false,
         "reason=message length 65537 out of range"},
        {"empty", frameOfLength(0, ""), false, "reason=message length 0 out of range"},
        {"not JSON", frameOfLength(5, "abcde"), false, "reason=malformed message"},
        {"not an object", frameOfLength(3, "[1]"), false, "reason=malformed message"},
        {"unknown call", platform::encodeServiceFrame(Json{{"call", "reboot"}}), false,
         "reason=unknown request"},
        {"truncated", frameOfLength(100, "{\"call\":"), true, "reason=truncated message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(closesAfter(socketPath, c.bytes, c.closeOwnSide));
        EXPECT_TRUE(server->waitForLog(c.logged)) << server->log();
        // No harm: the next client is served.
        EXPECT_TRUE(requestOnce(socketPath, ping()).reply);
    }
}

TEST_F(RootServerProcessTest, EndsHalfASecondAfterTheLastGoodbye) {
    auto server = startServer();
    ASSERT_TRUE(server->waitUntilReady()) << server->log();
    const Exchange goodbye = requestOnce(
        server->socketPath(), encodeUSBServerRequest({USBServerCall::clientWillDisconnect, false, ""}));
    EXPECT_TRUE(goodbye.reply);
    EXPECT_EQ(server->waitForExit(10), std::optional<int>(0));
    EXPECT_TRUE(contains(server->log(),
                         "[INFO] [SERVER] [root-server] UI disconnected and persistent mode is off; exit"))
        << server->log();
}

TEST_F(RootServerProcessTest, EndsWhenIdle) {
    auto server = startServer();
    ASSERT_TRUE(server->waitUntilReady()) << server->log();
    EXPECT_FALSE(server->waitForExit(15));
    EXPECT_EQ(server->waitForExit(20), std::optional<int>(0));
    EXPECT_TRUE(contains(server->log(), "[INFO] [SERVER] [root-server] on-demand idle exit idle_s=2"))
        << server->log();
}

TEST_F(RootServerProcessTest, StartedOnTheFirstConnectionWithTheManagersSocket) {
    const std::string activate = executableInPath("systemd-socket-activate");
    if (activate.empty()) GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
    createDirectories(root.file("run/kavro"));
    const std::string socketPath = root.file("run/kavro/usb-server.sock");
    auto server = startServer(true, {activate, "-l", socketPath, "-E", "KAVRO_SYSTEM_ROOT", "-E",
                                     "KAVRO_LOG_DIRECTORY", "-E", "KAVRO_USB_SERVER_CLIENT_EXECUTABLE"});
    // The socket's file appears at bind, before it listens: a client then is refused. The
    // manager says when it listens.
    const std::string listening = "Listening on " + socketPath;
    auto output = [&] { return readFile(root.file("logs/output.txt")).value_or(""); };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(RootServerChild::startSeconds);
    while (!contains(output(), listening) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(contains(output(), listening)) << output();
    // Nothing runs until a client comes; then the service answers on the socket it was handed.
    EXPECT_EQ(server->log(), "");
    // The first client waits for the service to start.
    const Exchange result = requestOnce(socketPath, ping(), RootServerChild::startSeconds);
    ASSERT_TRUE(result.reply) << server->log();
    EXPECT_TRUE(
        decodeUSBServerStatus(decodeUSBServerReply(USBServerCall::ping, *result.reply)->statusData).running);
    // Lines reach the file through the log's queue, possibly after the reply.
    EXPECT_TRUE(server->waitForLog("stage=SERVICE:S03 ipc-listener-ready")) << server->log();
    // Once idle it ends; the socket stays with the manager for the next client.
    const Exchange goodbye =
        requestOnce(socketPath, encodeUSBServerRequest({USBServerCall::clientWillDisconnect, false, ""}));
    // Half a second, then the exit; a loaded machine stretches the latter.
    EXPECT_EQ(server->waitForExit(60), std::optional<int>(0));
    EXPECT_TRUE(pathExists(socketPath));
}

TEST_F(RootServerProcessTest, RefusesToRunWithoutRoot) {
    auto server = startServer(true, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(server->waitForExit(RootServerChild::startSeconds), std::optional<int>(1));
    const std::string log = server->log();
    EXPECT_TRUE(
        contains(log, "[INFO] [SERVER][DIAG] [root-server] stage=SERVICE:S01 root-server-process-start pid=" +
                          std::to_string(server->pid()) + " uid=65534 euid=65534"))
        << log;
    EXPECT_TRUE(contains(log, "[ERROR] [SERVER] [root-server] fatal: root server must run as root")) << log;
    EXPECT_FALSE(contains(log, "usb-monitor-started")) << log;
}

}  // namespace
}  // namespace kavro::test
