// A client of the session server for the process tests: connects to the
// socket, makes one call and prints "REPLY <json>" (or "CLOSED"), then exits.
//   kavro_session_server_client <socket> pingSession|setPersistentEnabled|disconnectHostedSessionWithReason
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/linux/system/UnixServiceChannel.h"
#include "services/session_server/SessionServerProtocol.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    using namespace kavro;
    const std::string call = argv[2];
    SessionServerRequest request;
    if (call == "setPersistentEnabled") {
        request = {SessionServerCall::setPersistentEnabled, true, ""};
    } else if (call == "disconnectHostedSessionWithReason") {
        request = {SessionServerCall::disconnectHostedSessionWithReason, false, "test client"};
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::string outcome;
    auto finish = [&](std::string text) {
        std::lock_guard lock(mutex);
        if (outcome.empty()) outcome = std::move(text);
        changed.notify_all();
    };
    platform::ServiceConnectionHandlers handlers;
    handlers.interrupted = [&] { finish("CLOSED"); };
    handlers.invalidated = [&] { finish("CLOSED"); };
    auto connection = platform::connectToUnixSocket(argv[1], handlers);
    connection->send(
        encodeSessionServerRequest(request), [&](const Json& reply) { finish("REPLY " + reply.dump()); },
        [&](const std::string&) { finish("CLOSED"); });
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return !outcome.empty(); });
    std::printf("%s\n", outcome.empty() ? "TIMEOUT" : outcome.c_str());
    std::fflush(stdout);
    // The connection's thread may still be running its handlers: end without unwinding.
    std::_Exit(0);
}
