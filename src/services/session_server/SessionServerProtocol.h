// The calls a desktop-side client may make of the session server, and their
// JSON forms over the service channel: the status document, the persistent
// mode switch, ending the hosted session, and the goodbye. The server listens
// on a socket in the user's runtime folder that only the same user reaches.
#pragma once

#include <optional>
#include <string>

#include "base/Json.h"
#include "usb_service/ServiceCallCodec.h"

namespace kavro {

// $XDG_RUNTIME_DIR/kavro/session-server.sock; none when the runtime folder is not set.
std::optional<std::string> sessionServerSocketPath();

// In the order of ServiceCallShape.
enum class SessionServerCall {
    pingSession,
    setPersistentEnabled,
    disconnectHostedSessionWithReason,
    clientWillDisconnect
};

struct SessionServerRequest {
    SessionServerCall call = SessionServerCall::pingSession;
    bool enabled = false;  // setPersistentEnabled
    std::string reason;    // disconnectHostedSessionWithReason

    bool operator==(const SessionServerRequest&) const = default;
};

using SessionServerReply = ServiceCallReply;

Json encodeSessionServerRequest(const SessionServerRequest& request);
std::optional<SessionServerRequest> decodeSessionServerRequest(const Json& message);
Json encodeSessionServerReply(SessionServerCall call, const SessionServerReply& reply);

}  // namespace kavro
