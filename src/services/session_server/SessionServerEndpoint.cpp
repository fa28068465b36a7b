#include "services/session_server/SessionServerEndpoint.h"

#include <condition_variable>
#include <mutex>

#include "base/Clock.h"
#include "runtime/Logger.h"
#include "services/session_server/SessionServerProtocol.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro {

namespace {

// A request waits this long for the main thread, which only stalls in a hung shutdown.
constexpr double mainThreadWaitSeconds = 30.0;

std::string offlineStatusData() {
    return encodeStatusDocument(KAVROSessionServerStatus::offline()).value_or("");
}

}  // namespace

TrustedClientPolicy sameUserClientPolicy(uint32_t uid) {
    TrustedClientPolicy policy;
    policy.executablePath = trustedClientExecutable();
    policy.userAllowed = [uid](uint32_t peer) { return peer == uid; };
    return policy;
}

SessionServerEndpoint::SessionServerEndpoint(std::weak_ptr<KAVROSessionServerHost> host,
                                             std::shared_ptr<Executor> main, TrustedClientPolicy policy)
    : host_(std::move(host)), main_(std::move(main)), policy_(std::move(policy)) {}

void SessionServerEndpoint::onMain(std::function<void(KAVROSessionServerHost&)> work) {
    main_->post([host = host_, work = std::move(work)] {
        if (auto strong = host.lock()) work(*strong);
    });
}

bool SessionServerEndpoint::onMainAndWait(std::function<void(KAVROSessionServerHost*)> work) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    main_->post([host = host_, work = std::move(work), shared] {
        auto strong = host.lock();
        work(strong.get());
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    return shared->done.wait_for(lock, std::chrono::duration<double>(mainThreadWaitSeconds),
                                 [&] { return shared->finished; });
}

platform::ServiceListener::Handlers SessionServerEndpoint::handlers() {
    std::shared_ptr<SessionServerEndpoint> self = shared_from_this();
    platform::ServiceListener::Handlers handlers;
    handlers.admit = [self](const platform::ServicePeer& peer) {
        return isTrustedClient(peer, self->policy_);
    };
    handlers.refused = [self](const platform::ServicePeer& peer) {
        if (auto held = self->rejectedLines_.admit(systemClock().uptime())) {
            logMessage("WARN", "SERVER][SESSION][SECURITY",
                       withSuppressedCount("rejected XPC pid=" + std::to_string(peer.pid), *held));
        }
    };
    handlers.opened = [self](uint64_t, const platform::ServicePeer& peer) {
        const int32_t pid = peer.pid;
        self->onMain([pid](KAVROSessionServerHost& host) { host.clientConnected(pid); });
        logInfo("SERVER][SESSION][SECURITY", "accepted XPC pid=" + std::to_string(pid));
    };
    handlers.handle = [self](uint64_t, const platform::ServicePeer& peer, const Json& message) {
        return self->handle(peer, message);
    };
    handlers.rejected = [](uint64_t, const platform::ServicePeer& peer, const std::string& why) {
        logMessage("WARN", "SERVER][SESSION][XPC",
                   "message rejected pid=" + std::to_string(peer.pid) + " reason=" + why);
    };
    handlers.closed = [self](uint64_t, const platform::ServicePeer& peer) {
        const int32_t pid = peer.pid;
        self->onMain([pid](KAVROSessionServerHost& host) { host.clientDisconnected(pid); });
    };
    return handlers;
}

platform::ServiceAnswer SessionServerEndpoint::handle(const platform::ServicePeer& peer,
                                                      const Json& message) {
    auto request = decodeSessionServerRequest(message);
    if (!request) return {std::nullopt, "unknown request"};
    // Shared: a task that the main thread runs after the wait gave up still has its reply.
    auto reply = std::make_shared<SessionServerReply>(
        SessionServerReply{false, sessionServerUnavailableMessage, offlineStatusData()});
    const int32_t pid = peer.pid;
    switch (request->call) {
        case SessionServerCall::pingSession:
            onMainAndWait([reply](KAVROSessionServerHost* host) {
                if (host) reply->statusData = host->statusData();
            });
            break;
        case SessionServerCall::setPersistentEnabled:
            onMainAndWait([reply, enabled = request->enabled](KAVROSessionServerHost* host) {
                if (!host) return;
                const auto result = host->setPersistentEnabled(enabled);
                *reply = {result.ok, result.message, result.statusData};
            });
            break;
        case SessionServerCall::disconnectHostedSessionWithReason:
            onMainAndWait([reply, reason = request->reason](KAVROSessionServerHost* host) {
                if (!host) return;
                const auto result = host->disconnectHostedSession(reason);
                *reply = {result.ok, result.message, result.statusData};
            });
            break;
        case SessionServerCall::clientWillDisconnect:
            onMainAndWait([pid](KAVROSessionServerHost* host) {
                if (host) host->clientDisconnected(pid);
            });
            break;
    }
    return {encodeSessionServerReply(request->call, *reply), ""};
}

}  // namespace kavro
