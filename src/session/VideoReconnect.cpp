// Controller-side requests for the peer's video when it does not start or
// stops: a single resend, or the outage path with three attempts.
#include "base/Socket.h"
#include "runtime/Logger.h"
#include "session/SessionController.h"
#include "session/SessionControllerText.h"

namespace kavro {

using namespace session_text;

bool SessionController::reconnectGuard(SessionGeneration generation) const {
    auto store = runtimeStore_.lock();
    return store && store->snapshot().generation == generation &&
           store->snapshot().role == SessionRole::controller && activePeerIPAddress_ &&
           isLinkAddress(*activePeerIPAddress_);
}

void SessionController::retryVideoControlRequest(SessionGeneration generation, const std::string& reason) {
    if (!reconnectGuard(generation)) return;
    sendForGeneration(
        DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{localIdentity_, controllerRequest()}},
        *activePeerIPAddress_, generation,
        [generation, reason](SessionController&, const auto& error, const std::string& transport) {
            if (error) {
                logMessage("WARN", "SESSION",
                           "video control retry failed generation=" + number(generation) +
                               " reason=" + reason + " error=" + *error);
            } else {
                logInfo("SESSION", "video control retry transport=" + transport +
                                       " generation=" + number(generation) + " reason=" + reason);
            }
        });
}

void SessionController::requestVideoReconnect(SessionGeneration generation, const std::string& reason) {
    if (!reconnectGuard(generation)) return;
    auto store = runtimeStore_.lock();
    store->apply(RuntimeUpdate::session(SessionState::reconnecting, SessionRole::controller));
    applyNetworkChange([](NetworkSnapshot& network) { network.video = ChannelState::connecting; });
    store->set(&RuntimeSnapshot::video, VideoState::waiting);
    store->apply(RuntimeUpdate::message("Remote video lost / requesting reconnect"));
    const std::string peer = *activePeerIPAddress_;
    logMessage(
        "WARN", "SESSION",
        "video reconnect request generation=" + number(generation) + " peer=" + peer + " reason=" + reason);
    sendReconnectControlRequest(peer, generation, 1);
}

void SessionController::sendReconnectControlRequest(const std::string& peerIPAddress,
                                                    SessionGeneration generation, int attempt) {
    auto store = runtimeStore_.lock();
    if (attempt > reconnectAttempts || !store || store->snapshot().generation != generation) return;
    sendForGeneration(
        DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{localIdentity_, controllerRequest()}},
        peerIPAddress, generation,
        [peerIPAddress, generation, attempt](SessionController& self, const auto& error,
                                             const std::string& transport) {
            if (error) {
                logMessage(
                    "WARN", "SESSION",
                    "video reconnect CONTROL_REQUEST #" + std::to_string(attempt) + " failed=" + *error);
            } else {
                logInfo("SESSION", "video reconnect CONTROL_REQUEST #" + std::to_string(attempt) +
                                       " transport=" + transport);
            }
            if (attempt >= reconnectAttempts) return;
            std::weak_ptr<SessionController> weak = self.weak_from_this();
            mainExecutor().postAfter(
                reconnectAttemptSpacingSeconds, [weak, peerIPAddress, generation, attempt] {
                    if (auto self = weak.lock())
                        self->sendReconnectControlRequest(peerIPAddress, generation, attempt + 1);
                });
        });
}

}  // namespace kavro
