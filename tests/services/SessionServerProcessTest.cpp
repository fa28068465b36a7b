// The session server as a real child process, run as an ordinary user with
// its own home and runtime folder, in one network namespace and on a private
// Xvfb screen: it waits at its launch gate while a service port is held,
// hosts the pipeline once the port is free, and an independent controller in
// the other namespace (the end-to-end driver) takes control and sees its
// screen. Its socket admits a client of its own user and refuses another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "platform/linux/system/UnixServiceChannel.h"
#include "services/session_server/SessionServerProtocol.h"
#include "support/PaintedDisplayLinkTest.h"
#include "support/TemporaryDirectory.h"
#include "support/ThrowAwayAccount.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
const std::string controllerPath = KAVRO_REMOTE_CONTROLLER;
const std::string clientPath = KAVRO_SESSION_SERVER_CLIENT;
constexpr uint32_t userID = 4242;
constexpr double stepSeconds = 30;

// A listening TCP socket on a port inside a named network namespace.
int listenInNamespace(const std::string& name, uint16_t port) {
    int result = -1;
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0) {
            result = fd;
        } else {
            ::close(fd);
        }
    }).join();
    return result;
}

// One call over a fresh connection from this (root) process: true when the
// server closed it without an answer.
bool refusedFromHere(const std::string& socketPath) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<bool> refused;
    };
    auto shared = std::make_shared<Shared>();
    auto end = [shared](bool value) {
        std::lock_guard lock(shared->mutex);
        if (!shared->refused) shared->refused = value;
        shared->changed.notify_all();
    };
    platform::ServiceConnectionHandlers handlers;
    handlers.interrupted = [end] { end(true); };
    handlers.invalidated = [end] { end(true); };
    auto connection = platform::connectToUnixSocket(socketPath, handlers);
    connection->send(
        encodeSessionServerRequest({}), [end](const Json&) { end(false); },
        [end](const std::string&) { end(true); });
    std::unique_lock lock(shared->mutex);
    shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->refused.has_value(); });
    const bool result = shared->refused.value_or(false);
    lock.unlock();
    connection.reset();
    return result;
}

class SessionServerProcessTest : public PaintedDisplayLinkTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the server runs as another user, which needs root";
        for (const auto& executable : {kavroPath, clientPath}) {
            const std::string closed = folderClosedToOthers(executable);
            if (!closed.empty())
                GTEST_SKIP() << "the server's user cannot reach " << executable << " (" << closed << ")";
        }
        PaintedDisplayLinkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The user's home with start-up enabled (persistent: no idle exit), and its runtime folder.
        home = folder.file("home");
        runtime = folder.file("runtime");
        createDirectories(runtime, 0700);
        const std::string startup = home + "/.local/share/Kavro/Startup";
        createDirectories(startup, 0700);
        ASSERT_FALSE(
            writeFileAtomically(startup + "/boot-config.json",
                                "{\"enabled\": true, \"gid\": 4242, \"homeDirectory\": \"" + home +
                                    "\", \"uid\": 4242, \"updatedAt\": 0, \"username\": \"tester\"}\n"));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
            ::lchown(entry.path().c_str(), userID, userID);
        }
        ::chown(folder.path().c_str(), userID, userID);
    }
    void TearDown() override {
        if (heldPort >= 0) ::close(heldPort);
    }

    std::unique_ptr<ChildProcess> startServer() {
        return links->spawn(
            links->peerName(),
            {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "env", "HOME=" + home,
             "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=" + xvfb->display(), "KAVRO_DIAGNOSTIC_MODE=1",
             "KAVRO_CONSOLE_SESSION=4242:user", "KAVRO_USB_SERVER_CLIENT_EXECUTABLE=" + clientPath, kavroPath,
             "--session-server"});
    }
    std::string clientCall(const std::string& call) {
        auto client = links->spawn(links->peerName(), {"setpriv", "--reuid=4242", "--regid=4242",
                                                       "--clear-groups", clientPath, socketPath(), call});
        auto reply = client->waitFor("REPLY", stepSeconds);
        client->finish(5);
        return reply ? reply->text : client->transcript();
    }
    std::string socketPath() const { return runtime + "/kavro/session-server.sock"; }

    TemporaryDirectory folder;
    std::string home;
    std::string runtime;
    int heldPort = -1;
};

TEST_F(SessionServerProcessTest, WaitsForThePortThenServesAControllerAndItsOwnUserOnly) {
    heldPort = listenInNamespace(links->peerName(), 5003);
    ASSERT_GE(heldPort, 0);
    auto server = startServer();
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitFor("launch gate armed", stepSeconds)) << server->transcript();
    ASSERT_TRUE(server->waitFor("owns_console=1 helper_pid=- occupied_ports=5003", stepSeconds))
        << server->transcript();
    ASSERT_TRUE(server->waitFor("IPC service ready name=com.brenlow.kavro.session-server", stepSeconds));
    // Held: a second progress line and still no pipeline.
    const auto second = server->waitFor("occupied_ports=5003 elapsed_ms=5", 10);
    EXPECT_TRUE(second) << server->transcript();
    EXPECT_FALSE(contains(server->transcript(), "exclusive ownership acquired"));

    // Its own user is served already while it waits; another user (root) is refused.
    const std::string waiting = clientCall("pingSession");
    EXPECT_TRUE(contains(waiting, "\\\"running\\\":true") && contains(waiting, "\\\"uid\\\":4242") &&
                contains(waiting, "\\\"session\\\":\\\"IDLE\\\""))
        << waiting;
    EXPECT_TRUE(refusedFromHere(socketPath()));
    EXPECT_TRUE(server->waitFor("rejected XPC pid=", stepSeconds)) << server->transcript();

    ::close(heldPort);
    heldPort = -1;
    ASSERT_TRUE(server->waitFor("exclusive ownership acquired ports=5000,5002,5003", stepSeconds))
        << server->transcript();
    ASSERT_TRUE(server->waitFor("started pid=", stepSeconds));

    // An independent controller finds it, takes control and sees the Xvfb screen.
    auto controller = links->spawn(links->localName(), {"env", "KAVRO_DIAGNOSTIC_MODE=1", controllerPath});
    ASSERT_TRUE(controller->waitFor("E2E STATE PEER_FOUND NONE", stepSeconds)) << controller->transcript();
    controller->send("press");
    ASSERT_TRUE(controller->waitFor("E2E STATE CONNECTED_CONTROLLER CONTROLLER", stepSeconds))
        << controller->transcript();
    EXPECT_TRUE(controller->waitFor("pattern=ok", stepSeconds)) << controller->transcript();
    ASSERT_TRUE(server->waitFor("-> CONNECTED_CONTROLLED/CONTROLLED", stepSeconds)) << server->transcript();

    // The status document shows the hosted session; ending it over the socket tells the peer.
    const std::string status = clientCall("pingSession");
    EXPECT_TRUE(contains(status, "CONNECTED_CONTROLLED")) << status;
    EXPECT_TRUE(contains(status, "user-session")) << status;
    const std::string ended = clientCall("disconnectHostedSessionWithReason");
    EXPECT_TRUE(contains(ended, "hosted session disconnect requested reason=test client")) << ended;
    EXPECT_TRUE(controller->waitFor("E2E STATE PEER_FOUND NONE", stepSeconds, 1)) << controller->transcript();

    controller->send("quit");
    controller->finish(20);
    // SIGTERM: the ports are released and the process ends with 0.
    const auto line = server->waitFor("started pid=", 1);
    ASSERT_TRUE(line);
    std::smatch match;
    std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
    ASSERT_FALSE(match.empty());
    ASSERT_EQ(::kill(std::stoi(match[1]), SIGTERM), 0);
    EXPECT_TRUE(server->waitFor("ports released; process exit reason=signal 15", stepSeconds))
        << server->transcript();
    EXPECT_EQ(server->finish(20), 0);
}

}  // namespace
}  // namespace kavro::test
