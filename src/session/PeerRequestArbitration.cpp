#include "session/PeerRequestArbitration.h"

#include <arpa/inet.h>

#include "base/Socket.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "session/SessionControllerText.h"

namespace kavro {

using namespace session_text;

namespace {

bool isControllerSessionState(SessionState state) {
    return state == SessionState::connectingController || state == SessionState::waitingFirstVideo ||
           state == SessionState::connectedController || state == SessionState::reconnecting;
}

}  // namespace

PeerRequestDecision arbitratePeerControlRequest(const RuntimeSnapshot& snapshot, const PeerIdentity& local,
                                                const PeerIdentity& remote,
                                                const std::string& sourceIPAddress, bool fromSessionPeer) {
    if (remote.id.empty()) return PeerRequestDecision::ignore;
    if (remote.id == local.id) {
        if (snapshot.network.localIPAddress == sourceIPAddress) {
            return PeerRequestDecision::ignore;  // our own message came back
        }
        logMessage("WARN", "SESSION",
                   "remote identity collision accepted ip=" + sourceIPAddress + " id=" + remote.id);
    }
    if (snapshot.session == SessionState::disconnecting) {
        logInfo("SESSION", "ignored CONTROL_REQUEST while disconnecting ip=" + sourceIPAddress);
        return PeerRequestDecision::ignore;
    }
    if (snapshot.role == SessionRole::controlled && fromSessionPeer &&
        (snapshot.session == SessionState::connectedControlled ||
         snapshot.session == SessionState::connectingControlled)) {
        return PeerRequestDecision::resynchronize;
    }
    if (snapshot.role == SessionRole::controller && isControllerSessionState(snapshot.session)) {
        if (!fromSessionPeer) {
            logMessage("WARN", "SESSION",
                       "ignored competing CONTROL_REQUEST from different peer ip=" + sourceIPAddress);
            return PeerRequestDecision::ignore;
        }
        if (localRemainsController(local, remote, snapshot.network.localIPAddress, sourceIPAddress)) {
            return PeerRequestDecision::ignore;
        }
    } else if (snapshot.role != SessionRole::none && !fromSessionPeer) {
        logMessage("WARN", "SESSION",
                   "ignored CONTROL_REQUEST while another peer is active ip=" + sourceIPAddress);
        return PeerRequestDecision::ignore;
    }
    return PeerRequestDecision::accept;
}

bool localRemainsController(const PeerIdentity& local, const PeerIdentity& remote,
                            const std::optional<std::string>& localIPAddress,
                            const std::string& remoteIPAddress) {
    const std::string localID = toLowerASCII(local.id);
    const std::string remoteID = toLowerASCII(remote.id);
    bool remain = localID < remoteID;
    if (localID == remoteID) {
        // Both sides would keep the controller role for ever; the addresses
        // differ on a link, and both sides compare the same pair.
        const auto localAddress = localIPAddress ? parseIPv4(*localIPAddress) : std::nullopt;
        const auto remoteAddress = parseIPv4(remoteIPAddress);
        remain =
            !localAddress || !remoteAddress || ntohl(localAddress->s_addr) <= ntohl(remoteAddress->s_addr);
        logMessage("WARN", "SESSION",
                   "simultaneous request tie on equal peer ids resolved by address local_ip=" +
                       orDash(localIPAddress) + " remote_ip=" + remoteIPAddress +
                       " action=" + (remain ? "remain-controller" : "yield"));
    }
    logInfo("SESSION", std::string("simultaneous request resolved: ") +
                           (remain ? "local remains controller" : "yielding to remote controller") +
                           " local_id=" + local.id + " remote_id=" + remote.id);
    return remain;
}

}  // namespace kavro
