#include "platform/linux/system/UnixServiceChannel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/FileSystem.h"
#include "base/ThreadPoolExecutor.h"
#include "base/UniqueFd.h"

namespace kavro::platform {

namespace {

constexpr size_t maximumConnections = 32;
// An admitted connection must bring a whole message within this time of the
// last one (or of its admission), so idle clients cannot hold every slot. The
// desktop application asks for the status every 5 s while it stays connected.
constexpr int wholeMessageMilliseconds = 10000;
constexpr int sendTimeoutMilliseconds = 10000;
// A request whose reply has not come by then ends the connection.
constexpr double replyTimeoutSeconds = 120.0;

using SteadyClock = std::chrono::steady_clock;

uint32_t readLength(const std::string& buffer) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           uint32_t(bytes[3]);
}

void wake(int eventFd) {
    const uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Writes the whole frame, waiting for room at most the send timeout.
bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(sendTimeoutMilliseconds);
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) return false;
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, static_cast<int>(left));
            continue;
        }
        return false;
    }
    return true;
}

// Splits a byte stream into messages.
class FrameReader {
  public:
    enum class Result { needMore, message, oversized, malformed };

    void append(const char* data, size_t size) { buffer_.append(data, size); }
    bool hasPartial() const { return !buffer_.empty(); }

    Result next(Json& message, uint32_t& length) {
        if (buffer_.size() < 4) return Result::needMore;
        length = readLength(buffer_);
        if (length == 0 || length > maximumServiceMessageBytes) return Result::oversized;
        if (buffer_.size() < 4 + size_t(length)) return Result::needMore;
        message = Json::parse(buffer_.begin() + 4, buffer_.begin() + 4 + length, nullptr, false);
        buffer_.erase(0, 4 + size_t(length));
        if (message.is_discarded() || !message.is_object()) return Result::malformed;
        return Result::message;
    }

  private:
    std::string buffer_;
};

std::optional<ServicePeer> peerOf(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return ServicePeer{credentials.pid, credentials.uid, credentials.gid};
}

sockaddr_un socketAddress(const std::string& path, bool& fits) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    fits = path.size() < sizeof address.sun_path;
    if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

class UnixServiceListener final : public ServiceListener {
  public:
    UnixServiceListener(UniqueFd listenFd, UniqueFd wakeFd, Handlers handlers, std::string boundPath)
        : listenFd_(std::move(listenFd)),
          wakeFd_(std::move(wakeFd)),
          handlers_(std::move(handlers)),
          boundPath_(std::move(boundPath)) {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    ~UnixServiceListener() override { stop(); }

    void stop() override {
        if (stopped_.exchange(true)) return;
        wake(wakeFd_.get());
        if (acceptThread_.joinable()) acceptThread_.join();
        std::list<Connection> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& connection : connections) {
            if (connection.thread.joinable()) connection.thread.join();
        }
        listenFd_.reset();
        if (!boundPath_.empty()) ::unlink(boundPath_.c_str());
    }

  private:
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };

    void acceptLoop() {
        setCurrentThreadName("service.accept");
        while (true) {
            pollfd entries[2] = {{listenFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (entries[1].revents) return;
            if (!(entries[0].revents & POLLIN)) {
                if (entries[0].revents & (POLLERR | POLLNVAL)) return;
                continue;
            }
            UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            reapFinished();
            auto peer = peerOf(client.get());
            if (!peer) continue;
            bool full;
            {
                std::lock_guard lock(mutex_);
                full = connections_.size() >= maximumConnections;
            }
            if (full || !handlers_.admit || !handlers_.admit(*peer)) {
                if (handlers_.refused) handlers_.refused(*peer);
                continue;
            }
            const uint64_t id = ++nextConnectionID_;
            std::lock_guard lock(mutex_);
            connections_.emplace_back();
            Connection& connection = connections_.back();
            auto finished = connection.finished;
            connection.thread = std::thread(
                [this, id, peer = *peer, fd = std::make_shared<UniqueFd>(std::move(client)), finished] {
                    serve(id, peer, std::move(*fd));
                    finished->store(true);
                });
        }
    }

    void reapFinished() {
        std::list<Connection> done;
        {
            std::lock_guard lock(mutex_);
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (it->finished->load()) {
                    auto next = std::next(it);
                    done.splice(done.end(), connections_, it);
                    it = next;
                } else {
                    ++it;
                }
            }
        }
        for (auto& connection : done) connection.thread.join();
    }

    void serve(uint64_t id, const ServicePeer& peer, UniqueFd fd) {
        setCurrentThreadName("service.client");
        if (handlers_.opened) handlers_.opened(id, peer);
        FrameReader reader;
        std::string rejection;
        bool closed = false;
        auto lastWhole = SteadyClock::now();
        char chunk[16384];
        while (rejection.empty() && !closed) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - lastWhole).count();
            const int timeout = std::max<int>(0, wholeMessageMilliseconds - static_cast<int>(waited));
            pollfd entries[2] = {{fd.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
            const int ready = ::poll(entries, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (entries[1].revents) break;
            if (ready == 0) {
                rejection = reader.hasPartial() ? "truncated message" : "idle connection";
                break;
            }
            const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            if (n == 0) {
                if (reader.hasPartial()) rejection = "truncated message";
                break;
            }
            reader.append(chunk, static_cast<size_t>(n));
            while (true) {
                Json message;
                uint32_t length = 0;
                const auto result = reader.next(message, length);
                if (result == FrameReader::Result::needMore) break;
                if (result == FrameReader::Result::oversized) {
                    rejection = "message length " + std::to_string(length) + " out of range";
                    break;
                }
                if (result == FrameReader::Result::malformed) {
                    rejection = "malformed message";
                    break;
                }
                ServiceAnswer answer =
                    handlers_.handle ? handlers_.handle(id, peer, message) : ServiceAnswer{};
                if (!answer.rejection.empty()) {
                    rejection = answer.rejection;
                    break;
                }
                // A client that left before its reply simply ends the connection.
                if (answer.reply && !sendAll(fd.get(), encodeServiceFrame(*answer.reply))) {
                    closed = true;
                    break;
                }
                lastWhole = SteadyClock::now();
            }
        }
        if (!rejection.empty() && handlers_.rejected) handlers_.rejected(id, peer, rejection);
        fd.reset();
        if (handlers_.closed) handlers_.closed(id, peer);
    }

    UniqueFd listenFd_;
    UniqueFd wakeFd_;
    Handlers handlers_;
    std::string boundPath_;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> nextConnectionID_{0};
    std::mutex mutex_;
    std::list<Connection> connections_;
    std::thread acceptThread_;
};

// A listening socket that the service manager opened for this path.
UniqueFd activatedSocket(const std::string& path) {
    const int count = sd_listen_fds(1);
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        if (sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) > 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            return UniqueFd(fd);
        }
    }
    return UniqueFd();
}

// Shared by the connection's owner and its thread: the thread may outlive the owner.
struct ClientState {
    struct Request {
        std::string frame;
        ServiceConnection::ReplyHandler reply;
        ServiceConnection::ErrorHandler error;
    };
    struct Pending {
        ServiceConnection::ReplyHandler reply;
        ServiceConnection::ErrorHandler error;
        SteadyClock::time_point sentAt;
    };

    std::string path;
    ServiceConnectionHandlers handlers;
    UniqueFd wakeFd;
    std::mutex mutex;
    std::deque<Request> outgoing;
    bool invalidateRequested = false;
    bool quiet = false;  // the owner let go without invalidating: no handler runs any more
    bool ended = false;
    std::string endDescription;
};

void failAll(std::deque<ClientState::Request>& requests, std::deque<ClientState::Pending>& pending,
             const std::string& description) {
    for (auto& request : requests) {
        if (request.error) request.error(description);
    }
    for (auto& entry : pending) {
        if (entry.error) entry.error(description);
    }
}

void runClient(std::shared_ptr<ClientState> state) {
    setCurrentThreadName("service.connection");
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool fits = false;
    sockaddr_un address = socketAddress(state->path, fits);
    bool connected =
        fd && fits && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    std::deque<ClientState::Pending> pending;
    FrameReader reader;
    bool interrupted = false;
    std::string writeBuffer;
    char chunk[16384];
    while (connected) {
        std::deque<ClientState::Request> requests;
        bool ending;
        {
            std::lock_guard lock(state->mutex);
            ending = state->invalidateRequested || state->quiet;
            requests.swap(state->outgoing);
        }
        // What was sent before the end still goes out (a goodbye, above all).
        for (auto& request : requests) {
            writeBuffer += request.frame;
            pending.push_back({std::move(request.reply), std::move(request.error), SteadyClock::now()});
        }
        if (!writeBuffer.empty()) {
            if (!sendAll(fd.get(), writeBuffer)) {
                interrupted = true;
                break;
            }
            writeBuffer.clear();
        }
        if (ending) break;
        int timeout = -1;
        if (!pending.empty()) {
            const double waited =
                std::chrono::duration<double>(SteadyClock::now() - pending.front().sentAt).count();
            if (waited >= replyTimeoutSeconds) {
                interrupted = true;
                break;
            }
            timeout = static_cast<int>((replyTimeoutSeconds - waited) * 1000) + 1;
        }
        pollfd entries[2] = {{fd.get(), POLLIN, 0}, {state->wakeFd.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            interrupted = true;
            break;
        }
        if (ready <= 0) continue;
        if (entries[1].revents & POLLIN) {
            uint64_t value = 0;
            while (::read(state->wakeFd.get(), &value, sizeof value) < 0 && errno == EINTR) {
            }
        }
        if (!(entries[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            interrupted = true;
            break;
        }
        reader.append(chunk, static_cast<size_t>(n));
        bool broken = false;
        while (true) {
            Json message;
            uint32_t length = 0;
            const auto result = reader.next(message, length);
            if (result == FrameReader::Result::needMore) break;
            if (result != FrameReader::Result::message || pending.empty()) {
                broken = true;
                break;
            }
            auto entry = std::move(pending.front());
            pending.pop_front();
            bool quiet;
            {
                std::lock_guard lock(state->mutex);
                quiet = state->quiet && !state->invalidateRequested;
            }
            if (!quiet && entry.reply) entry.reply(message);
        }
        if (broken) {
            interrupted = true;
            break;
        }
    }
    fd.reset();

    std::deque<ClientState::Request> unsent;
    bool quiet;
    {
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->endDescription = interrupted ? "connection interrupted" : "connection invalidated";
        unsent.swap(state->outgoing);
        // An owner that let go without invalidating hears nothing more; an invalidation is reported.
        quiet = state->quiet && !state->invalidateRequested;
    }
    if (quiet) return;
    failAll(unsent, pending, interrupted ? "connection interrupted" : "connection invalidated");
    if (interrupted) {
        if (state->handlers.interrupted) state->handlers.interrupted();
    } else if (state->handlers.invalidated) {
        state->handlers.invalidated();
    }
}

class UnixServiceConnection final : public ServiceConnection {
  public:
    explicit UnixServiceConnection(std::shared_ptr<ClientState> state) : state_(std::move(state)) {
        std::thread([state = state_] { runClient(state); }).detach();
    }
    ~UnixServiceConnection() override {
        std::lock_guard lock(state_->mutex);
        state_->quiet = true;
        wake(state_->wakeFd.get());
    }

    void send(Json request, ReplyHandler reply, ErrorHandler error) override {
        std::string description;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->ended && !state_->invalidateRequested) {
                state_->outgoing.push_back({encodeServiceFrame(request), std::move(reply), std::move(error)});
                wake(state_->wakeFd.get());
                return;
            }
            description = state_->ended ? state_->endDescription : "connection invalidated";
        }
        if (error) error(description);
    }

    void invalidate() override {
        bool invalidateNow = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->invalidateRequested) return;
            state_->invalidateRequested = true;
            // An interrupted connection still reports its invalidation.
            invalidateNow = state_->ended;
            wake(state_->wakeFd.get());
        }
        if (invalidateNow && state_->handlers.invalidated) {
            auto handler = state_->handlers.invalidated;
            std::thread([handler] { handler(); }).detach();
        }
    }

  private:
    std::shared_ptr<ClientState> state_;
};

}  // namespace

std::unique_ptr<ServiceListener> listenOnUnixSocket(const std::string& socketPath,
                                                    ServiceListener::Handlers handlers, std::string& error) {
    UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC));
    if (!wakeFd) {
        error = std::string("eventfd failed: ") + std::strerror(errno);
        return nullptr;
    }
    if (UniqueFd activated = activatedSocket(socketPath)) {
        return std::make_unique<UnixServiceListener>(std::move(activated), std::move(wakeFd),
                                                     std::move(handlers), "");
    }
    bool fits = false;
    sockaddr_un address = socketAddress(socketPath, fits);
    if (!fits) {
        error = "socket path too long: " + socketPath;
        return nullptr;
    }
    if (auto failure = createDirectories(parentPath(socketPath), 0755)) {
        error = "socket folder not created: " + failure->description;
        return nullptr;
    }
    // Only a socket left by an earlier run is replaced; any other file stays.
    struct stat existing {};
    if (::lstat(socketPath.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = "not a socket: " + socketPath;
            return nullptr;
        }
        ::unlink(socketPath.c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "bind " + socketPath + " failed: " + std::strerror(errno);
        return nullptr;
    }
    // Every user may connect; the admission check decides who is served.
    ::chmod(socketPath.c_str(), 0666);
    if (::listen(fd.get(), 16) != 0) {
        error = std::string("listen failed: ") + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<UnixServiceListener>(std::move(fd), std::move(wakeFd), std::move(handlers),
                                                 socketPath);
}

std::shared_ptr<ServiceConnection> connectToUnixSocket(const std::string& socketPath,
                                                       ServiceConnectionHandlers handlers) {
    auto state = std::make_shared<ClientState>();
    state->path = socketPath;
    state->handlers = std::move(handlers);
    state->wakeFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return std::make_shared<UnixServiceConnection>(std::move(state));
}

}  // namespace kavro::platform
