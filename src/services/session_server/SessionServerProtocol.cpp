#include "services/session_server/SessionServerProtocol.h"

#include <cstdlib>

#include "base/FileSystem.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

constexpr ServiceCallNames sessionServerCallNames{
    enumTable<ServiceCallShape, const char*>(
        {"pingSession", "setPersistentEnabled", "disconnectHostedSessionWithReason", "clientWillDisconnect"}),
    "enabled", "reason"};

constexpr ServiceCallShape shapeOf(SessionServerCall call) {
    return static_cast<ServiceCallShape>(call);
}
static_assert(enumCaseCount<SessionServerCall> == enumCaseCount<ServiceCallShape> &&
              shapeOf(SessionServerCall::setPersistentEnabled) == ServiceCallShape::flag &&
              shapeOf(SessionServerCall::disconnectHostedSessionWithReason) == ServiceCallShape::reason &&
              shapeOf(SessionServerCall::clientWillDisconnect) == ServiceCallShape::goodbye);

}  // namespace

std::optional<std::string> sessionServerSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    return joinPath(runtime, sessionServerSocketName);
}

Json encodeSessionServerRequest(const SessionServerRequest& request) {
    return encodeServiceCallRequest(sessionServerCallNames,
                                    {shapeOf(request.call), request.enabled, request.reason});
}

std::optional<SessionServerRequest> decodeSessionServerRequest(const Json& message) {
    auto decoded = decodeServiceCallRequest(sessionServerCallNames, message);
    if (!decoded) return std::nullopt;
    return SessionServerRequest{static_cast<SessionServerCall>(decoded->shape), decoded->flag,
                                decoded->reason};
}

Json encodeSessionServerReply(SessionServerCall call, const SessionServerReply& reply) {
    return encodeServiceCallReply(shapeOf(call), reply);
}

}  // namespace kavro
