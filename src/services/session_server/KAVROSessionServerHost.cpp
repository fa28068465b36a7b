#include "services/session_server/KAVROSessionServerHost.h"

#include <algorithm>
#include <chrono>

#include "base/Text.h"
#include "model/EnumTraits.h"
#include "model/LinkPorts.h"
#include "runtime/Logger.h"
#include "startup/ServicePorts.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro {

namespace {

constexpr const char* handoffTag = "SERVER][SESSION][HANDOFF";

double secondsSince1970(WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<KAVROSessionServerHost> KAVROSessionServerHost::create(
    bool persistentEnabled, SessionServerHostDependencies dependencies) {
    return std::shared_ptr<KAVROSessionServerHost>(
        new KAVROSessionServerHost(persistentEnabled, std::move(dependencies)));
}

KAVROSessionServerHost::KAVROSessionServerHost(bool persistentEnabled,
                                               SessionServerHostDependencies dependencies)
    : dependencies_(std::move(dependencies)), persistentEnabled_(persistentEnabled) {}

double KAVROSessionServerHost::uptime() const {
    return dependencies_.executor->clock().uptime();
}

void KAVROSessionServerHost::onExecutor(std::function<void(KAVROSessionServerHost&)> work) {
    std::weak_ptr<KAVROSessionServerHost> weak = weak_from_this();
    dependencies_.executor->post([weak, work = std::move(work)] {
        if (auto host = weak.lock()) work(*host);
    });
}

void KAVROSessionServerHost::start() {
    installWorkspaceObservers();
    logInfo(handoffTag, "launch gate armed pid=" + std::to_string(dependencies_.pid) + " persistent=" +
                            flagText(persistentEnabled_) + " policy=wait-helper-exit-and-exclusive-ports");
    onExecutor([](KAVROSessionServerHost& host) { host.beginHandoffWait(); });
}

void KAVROSessionServerHost::installWorkspaceObservers() {
    if (!workspaceObservers_.empty() || !dependencies_.notifications) return;
    std::weak_ptr<KAVROSessionServerHost> weak = weak_from_this();
    auto observe = [this, weak](platform::SystemNotification notification, std::string reason) {
        workspaceObservers_.push_back(dependencies_.notifications->addObserver(
            notification, [weak, executor = dependencies_.executor, reason] {
                executor->post([weak, reason] {
                    if (auto host = weak.lock()) host->shutdown(reason);
                });
            }));
    };
    observe(platform::SystemNotification::sessionDidLeaveConsole,
            "Aqua session resigned; handoff to LoginWindow KAVROServer");
    observe(platform::SystemNotification::willPowerOff, "system power off");
}

void KAVROSessionServerHost::beginHandoffWait() {
    if (terminating_) return;
    if (auto stored = dependencies_.storedConfiguration()) {
        handoffConfiguration_ = *stored;
    } else {
        handoffConfiguration_ = dependencies_.currentConfiguration(persistentEnabled_);
    }
    handoffStart_ = uptime();
    lastProgressLine_ = std::numeric_limits<double>::lowest();
    readyCount_ = 0;
    pollHandoff();
}

void KAVROSessionServerHost::pollHandoff() {
    if (terminating_) return;
    const std::optional<int32_t> helper = dependencies_.loginWindowHelper(handoffConfiguration_);
    const std::vector<uint16_t> occupied = dependencies_.occupiedPorts();
    const ConsoleUserSnapshot console = dependencies_.consoleUser();
    const bool ownsConsole = isGraphicalUser(console) && console.uid == dependencies_.uid;
    const bool ready = ownsConsole && !helper && occupied.empty();
    readyCount_ = ready ? readyCount_ + 1 : 0;
    if (readyCount_ >= readyPollsNeeded) {
        finishHandoff();
        return;
    }
    const double now = uptime();
    if (now - lastProgressLine_ >= progressIntervalSeconds) {
        const std::string helperText = helper ? std::to_string(*helper) : "-";
        lastResult_ = "waiting console=" + console.username + "/" + std::to_string(console.uid) +
                      " helper=" + helperText + " ports=" + portListText(occupied, "");
        logMessage("WARN", handoffTag,
                   "waiting console_user=" + console.username + " console_uid=" +
                       std::to_string(console.uid) + " owns_console=" + flagText(ownsConsole) +
                       " helper_pid=" + helperText + " occupied_ports=" + portListText(occupied, "-") +
                       " elapsed_ms=" + std::to_string(static_cast<int64_t>((now - handoffStart_) * 1000.0)));
        if (!occupied.empty()) dependencies_.portOwnerDiagnostic("session-server-handoff-wait");
        lastProgressLine_ = now;
    }
    std::weak_ptr<KAVROSessionServerHost> weak = weak_from_this();
    handoffTask_ = dependencies_.executor->postAfter(pollIntervalSeconds, [weak] {
        if (auto host = weak.lock()) host->pollHandoff();
    });
}

void KAVROSessionServerHost::finishHandoff() {
    if (terminating_ || environmentStarted_) return;
    environmentStarted_ = true;
    lastResult_ = "Session Server started after exclusive handoff";
    logInfo(handoffTag,
            "exclusive ownership acquired ports=" +
                portListText({ports::serviceHandoff.begin(), ports::serviceHandoff.end()}, "-") +
                " elapsed_ms=" + std::to_string(static_cast<int64_t>((uptime() - handoffStart_) * 1000.0)));
    dependencies_.pipeline->start(persistentEnabled_);
    logInfo("SERVER][SESSION",
            "started pid=" + std::to_string(dependencies_.pid) +
                " persistent=" + flagText(persistentEnabled_) +
                " responsibilities=discovery,control-5003,video-send,input-5000,audio,clipboard");
    scheduleIdleExit("startup without UI client", startupIdleDelaySeconds);
}

void KAVROSessionServerHost::scheduleIdleExit(const std::string& reason, double delaySeconds) {
    if (persistentEnabled_) return;
    if (!clients_.empty() || terminating_) return;
    idleExitTask_.cancel();
    std::weak_ptr<KAVROSessionServerHost> weak = weak_from_this();
    idleExitTask_ =
        dependencies_.executor->postAfter(std::max(delaySeconds, shortestIdleDelaySeconds), [weak, reason] {
            auto host = weak.lock();
            if (!host || host->persistentEnabled_ || !host->clients_.empty()) return;
            host->shutdown("on-demand idle: " + reason);
        });
}

void KAVROSessionServerHost::shutdown(const std::string& reason) {
    if (terminating_) return;
    terminating_ = true;
    idleExitTask_.cancel();
    idleExitTask_ = TimerHandle();
    handoffTask_.cancel();
    handoffTask_ = TimerHandle();
    logInfo(handoffTag,
            "stopping reason=" + reason + " environment_started=" + flagText(environmentStarted_));
    if (environmentStarted_) {
        dependencies_.pipeline->stop();
        environmentStarted_ = false;
    }
    workspaceObservers_.clear();
    logInfo(handoffTag, "ports released; process exit reason=" + reason);
    flushLogQueue();
    dependencies_.exitProcess(0);
}

void KAVROSessionServerHost::clientConnected(int32_t pid) {
    clients_.insert(pid);
    idleExitTask_.cancel();
    idleExitTask_ = TimerHandle();
    lastResult_ = "UI client connected pid=" + std::to_string(pid);
    logInfo("SERVER][SESSION][XPC",
            "client connected pid=" + std::to_string(pid) + " clients=" + std::to_string(clients_.size()));
}

void KAVROSessionServerHost::clientDisconnected(int32_t pid) {
    if (clients_.erase(pid) == 0) return;
    lastResult_ = "UI client disconnected pid=" + std::to_string(pid);
    logInfo("SERVER][SESSION][XPC",
            "client disconnected pid=" + std::to_string(pid) + " clients=" + std::to_string(clients_.size()));
    scheduleIdleExit("last UI client disconnected", clientIdleDelaySeconds);
}

KAVROSessionServerHost::RequestResult KAVROSessionServerHost::setPersistentEnabled(bool enabled) {
    persistentEnabled_ = enabled;
    lastResult_ = "launch policy updated enabled=" + flagText(enabled);
    logInfo("SERVER][SESSION][POLICY", lastResult_);
    if (!enabled) {
        scheduleIdleExit("startup policy disabled", clientIdleDelaySeconds);
    } else {
        idleExitTask_.cancel();
        idleExitTask_ = TimerHandle();
    }
    return {true, lastResult_, statusData()};
}

KAVROSessionServerHost::RequestResult KAVROSessionServerHost::disconnectHostedSession(
    const std::string& reason) {
    if (dependencies_.pipeline->snapshot().role != SessionRole::controlled) {
        return {true, "no hosted controlled session", statusData()};
    }
    dependencies_.pipeline->disconnect(reason);
    lastResult_ = "hosted session disconnect requested reason=" + reason;
    logInfo("SERVER][SESSION", lastResult_);
    return {true, lastResult_, statusData()};
}

KAVROSessionServerStatus KAVROSessionServerHost::status() const {
    const RuntimeSnapshot snapshot = dependencies_.pipeline->snapshot();
    KAVROSessionServerStatus s;
    s.running = true;
    s.version = kavroBuildVersion;
    s.pid = dependencies_.pid;
    s.uid = dependencies_.uid;
    s.euid = dependencies_.euid;
    s.mode = sessionServerStatusMode;
    s.persistentEnabled = persistentEnabled_;
    s.session = rawString(snapshot.session);
    s.role = rawString(snapshot.role);
    s.peerID = snapshot.peer.id;
    s.peerName = snapshot.peer.name;
    s.peerIPAddress = snapshot.peer.ipAddress;
    s.peerVersion = snapshot.peer.version;
    if (const auto& local = snapshot.discoveryInventory.localInterface) {
        s.interfaceName = local->name;
        s.interfaceDisplayName = local->displayName;
        s.localIPAddress = local->ipAddress;
        s.subnetMask = local->subnetMask;
        s.interfaceIndex = local->interfaceIndex;
    } else {
        s.interfaceName = snapshot.network.interfaceName;
        s.interfaceDisplayName = snapshot.network.interfaceDisplayName;
        s.localIPAddress = snapshot.network.localIPAddress;
        s.subnetMask = snapshot.network.subnetMask;
        s.interfaceIndex = 0;
    }
    s.controlState = rawString(snapshot.network.control);
    s.videoChannelState = rawString(snapshot.network.video);
    s.inputChannelState = rawString(snapshot.network.input);
    s.audioChannelState = rawString(snapshot.network.audio);
    s.clipboardChannelState = rawString(snapshot.network.clipboard);
    s.videoState = rawString(snapshot.video);
    s.inputState = rawString(snapshot.input);
    s.audioState = rawString(snapshot.audio);
    s.clipboardState = rawString(snapshot.clipboard);
    s.captureFPS = snapshot.videoMetrics.captureFPS;
    s.encodeFPS = snapshot.videoMetrics.encodeFPS;
    s.sendFPS = snapshot.videoMetrics.sendFPS;
    s.transmitMbps = snapshot.videoMetrics.transmitMbps;
    s.streamWidth = snapshot.videoMetrics.streamWidth;
    s.streamHeight = snapshot.videoMetrics.streamHeight;
    for (const auto& peer : snapshot.discoveryInventory.peers) {
        KAVROSessionServerPeer p;
        p.id = peer.id;
        p.name = peer.name;
        p.ipAddress = peer.ipAddress;
        p.version = peer.version;
        p.discoveryPort = ports::discoveryPrimary;
        p.controlPort = peer.ports.control;
        p.videoPort = peer.ports.video;
        p.inputPort = peer.ports.input;
        p.audioPort = peer.ports.audio;
        p.clipboardPort = peer.ports.clipboard;
        p.lastSeen = secondsSince1970(peer.lastSeen);
        s.peers.push_back(std::move(p));
    }
    s.lastResult = lastResult_;
    s.updatedAt = secondsSince1970(dependencies_.executor->clock().now());
    return s;
}

std::string KAVROSessionServerHost::statusData() const {
    return encodeStatusDocument(status()).value_or("");
}

}  // namespace kavro
