#include "usb_service/root/RootServerEndpoint.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/Clock.h"
#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "base/ThreadPoolExecutor.h"
#include "platform/UserAccounts.h"
#include "usb_service/USBServerProtocol.h"

namespace kavro {

namespace {

std::string processExecutableLink(int32_t pid) {
    return "/proc/" + std::to_string(pid) + "/exe";
}

std::string readLink(const std::string& path) {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

}  // namespace

bool isTrustedClient(const platform::ServicePeer& peer, const TrustedClientPolicy& policy) {
    if (peer.pid <= 0 || policy.executablePath.empty()) return false;
    if (!policy.userAllowed || !policy.userAllowed(peer.uid)) return false;
    struct stat client {};
    struct stat trusted {};
    const std::string link = processExecutableLink(peer.pid);
    if (::stat(link.c_str(), &client) == 0 && ::stat(policy.executablePath.c_str(), &trusted) == 0 &&
        client.st_dev == trusted.st_dev && client.st_ino == trusted.st_ino) {
        return true;
    }
    // A client started before its executable was replaced by an update runs the
    // old file, which the kernel still names by its installed path.
    constexpr std::string_view replaced = " (deleted)";
    const std::string target = readLink(link);
    return endsWith(target, replaced) &&
           target.substr(0, target.size() - replaced.size()) == policy.executablePath;
}

std::string trustedClientExecutable() {
    const char* configured = std::getenv(trustedClientExecutableVariable);
    return configured && configured[0] == '/' ? std::string(configured) : Paths::executablePath();
}

TrustedClientPolicy defaultTrustedClientPolicy(std::shared_ptr<const platform::ConsoleSessionSource> console,
                                               const Clock& clock) {
    TrustedClientPolicy policy;
    policy.executablePath = trustedClientExecutable();
    auto recent =
        std::make_shared<RecentConsoleSession>(std::move(console), clock, consoleSessionMaximumAgeSeconds);
    policy.userAllowed = [recent](uint32_t uid) {
        if (uid == 0) return true;
        auto session = recent->activeSession();
        return session && session->sessionClass == "user" && session->uid == uid;
    };
    return policy;
}

RootServerEndpoint::RootServerEndpoint(std::shared_ptr<KAVROUSBMonitor> monitor,
                                       std::shared_ptr<SerialQueue> queue, TrustedClientPolicy policy,
                                       RootLogFunction log)
    : monitor_(std::move(monitor)),
      queue_(std::move(queue)),
      policy_(std::move(policy)),
      log_(std::move(log)) {}

void RootServerEndpoint::onMonitor(std::function<void(KAVROUSBMonitor&)> work, bool wait) {
    auto monitor = monitor_;
    auto task = [monitor, work = std::move(work)] { work(*monitor); };
    if (wait) {
        queue_->sync(task);
    } else {
        queue_->post(task);
    }
}

platform::ServiceListener::Handlers RootServerEndpoint::handlers() {
    std::shared_ptr<RootServerEndpoint> self = shared_from_this();
    platform::ServiceListener::Handlers handlers;
    handlers.admit = [self](const platform::ServicePeer& peer) {
        return isTrustedClient(peer, self->policy_);
    };
    handlers.refused = [self](const platform::ServicePeer& peer) {
        // Anyone may connect: a flood of refusals shows as a few lines and a count.
        if (auto held = self->rejectedLines_.admit(systemClock().uptime())) {
            self->log_("WARN", "XPC][SECURITY",
                       withSuppressedCount("rejected pid=" + std::to_string(peer.pid), *held));
        }
    };
    handlers.opened = [self](uint64_t, const platform::ServicePeer& peer) {
        self->onMonitor([](KAVROUSBMonitor& monitor) { monitor.clientConnected(); }, false);
        self->log_("INFO", "XPC][SECURITY", "accepted pid=" + std::to_string(peer.pid));
    };
    handlers.handle = [self](uint64_t connection, const platform::ServicePeer& peer, const Json& message) {
        return self->handle(connection, peer, message);
    };
    handlers.rejected = [self](uint64_t, const platform::ServicePeer& peer, const std::string& why) {
        self->log_("WARN", "XPC", "message rejected pid=" + std::to_string(peer.pid) + " reason=" + why);
    };
    handlers.closed = [self](uint64_t connection, const platform::ServicePeer& peer) {
        bool departed;
        {
            std::lock_guard lock(self->mutex_);
            departed = self->departed_.erase(connection) > 0;
        }
        if (!departed) self->onMonitor([](KAVROUSBMonitor& monitor) { monitor.clientDisconnected(); }, false);
        self->log_("INFO", "XPC", "client invalidated pid=" + std::to_string(peer.pid));
    };
    return handlers;
}

platform::ServiceAnswer RootServerEndpoint::handle(uint64_t connection, const platform::ServicePeer&,
                                                   const Json& message) {
    auto request = decodeUSBServerRequest(message);
    if (!request) return {std::nullopt, "unknown request"};
    USBServerReply reply;
    switch (request->call) {
        case USBServerCall::ping:
            // The activity is recorded before the status is built: both on the one queue.
            onMonitor([](KAVROUSBMonitor& monitor) { monitor.noteClientActivity(); }, false);
            onMonitor([&reply](KAVROUSBMonitor& monitor) { reply.statusData = monitor.statusJSON(); }, true);
            break;
        case USBServerCall::setLaunchAtLoginEnabled:
            onMonitor(
                [&reply, enabled = request->enabled](KAVROUSBMonitor& monitor) {
                    const USBRequestResult result = monitor.setLaunchPolicy(enabled);
                    reply = {result.ok, result.message, monitor.statusJSON()};
                },
                true);
            break;
        case USBServerCall::requestUSBRefreshWithReason:
            onMonitor(
                [&reply, reason = request->reason](KAVROUSBMonitor& monitor) {
                    const USBRequestResult result = monitor.handleUIRequest(reason);
                    reply = {result.ok, result.message, monitor.statusJSON()};
                },
                true);
            break;
        case USBServerCall::clientWillDisconnect: {
            bool first;
            {
                std::lock_guard lock(mutex_);
                first = departed_.insert(connection).second;
            }
            // Answered at once; the monitor handles the goodbye afterwards.
            if (first) onMonitor([](KAVROUSBMonitor& monitor) { monitor.clientWillDisconnect(); }, false);
            break;
        }
    }
    return {encodeUSBServerReply(request->call, reply), ""};
}

}  // namespace kavro
