// The local IPC between the desktop application and a privileged service:
// a stream of messages, each one JSON object behind a 4-byte big-endian
// length (at most maximumServiceMessageBytes). The service accepts
// connections one by one, asks who the peer is (process, user, group) before
// admitting it, and answers each request on the connection's own thread; a
// connection that brings no whole message for a while is closed. A
// client connection never fails when made: a service that cannot be reached
// shows as an invalidated connection, one that goes away as an interrupted
// one. Both ends are PlatformServices members; the Linux implementation uses
// Unix stream sockets and SO_PEERCRED.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"

namespace kavro::platform {

inline constexpr uint32_t maximumServiceMessageBytes = 64 * 1024;

struct ServicePeer {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// The frame of one message: length then the compact JSON text.
std::string encodeServiceFrame(const Json& message);

// What a service makes of one request: a reply (or none), or a rejection
// that closes the connection.
struct ServiceAnswer {
    std::optional<Json> reply;
    std::string rejection;
};

class ServiceListener {
  public:
    struct Handlers {
        // On the accepting thread, before anything is read; false closes the connection.
        std::function<bool(const ServicePeer&)> admit;
        std::function<void(const ServicePeer&)> refused;
        std::function<void(uint64_t connection, const ServicePeer&)> opened;
        // One request at a time per connection, on its thread.
        std::function<ServiceAnswer(uint64_t connection, const ServicePeer&, const Json& request)> handle;
        // A message that is oversized, malformed or cut off, or none for too long; the
        // connection is then closed.
        std::function<void(uint64_t connection, const ServicePeer&, const std::string& why)> rejected;
        // Every opened connection ends here once.
        std::function<void(uint64_t connection, const ServicePeer&)> closed;
    };

    virtual ~ServiceListener() = default;
    // Closes the listening socket and every connection and waits for their threads.
    virtual void stop() = 0;
};

// Binds the socket at the path (its folder created, a stale socket replaced,
// the socket open to every user: admission decides), or adopts the listening
// socket the service manager handed over for that path. Null with the reason.
using ServiceListenerFactory = std::function<std::unique_ptr<ServiceListener>(
    const std::string& socketPath, ServiceListener::Handlers handlers, std::string& error)>;

class ServiceConnection {
  public:
    using ReplyHandler = std::function<void(const Json& reply)>;
    // The message was not delivered, or the connection ended before its reply.
    using ErrorHandler = std::function<void(const std::string& description)>;

    virtual ~ServiceConnection() = default;
    // Replies arrive in order, on the connection's thread.
    virtual void send(Json request, ReplyHandler reply, ErrorHandler error) = 0;
    // Ends the connection; the invalidation handler follows.
    virtual void invalidate() = 0;
};

struct ServiceConnectionHandlers {
    // The service went away after the connection was made.
    std::function<void()> interrupted;
    // The service could not be reached, or the connection was invalidated.
    std::function<void()> invalidated;
};

using ServiceConnector = std::function<std::shared_ptr<ServiceConnection>(
    const std::string& socketPath, ServiceConnectionHandlers handlers)>;

}  // namespace kavro::platform
