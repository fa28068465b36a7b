// The control channel: a TCP listener on the link address, port 5003, that
// reads one text message per connection, acknowledges visibility and quality
// messages (through the visibility gate) and hands each accepted message to
// the message handler; and the sender (ControlMessageSender: one short TCP
// connection per message with a UDP fallback to the peer's discovery ports). The listener's state
// lives on the listener queue, connections run on the concurrent connection
// queue (at most 8 at once, each with a deadline for its whole message; a
// connection from a peer the admission knows evicts the oldest stranger's
// when all are taken), sends run in order on the sender queue, and
// completions are called there. A control request is delivered only from a
// host the peer admission lets in. The owner keeps it for the life of the process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "discovery/ControlMessageSender.h"
#include "discovery/ControlSocketError.h"
#include "discovery/LinkPeerAdmission.h"
#include "discovery/VideoVisibilityGate.h"
#include "model/EnumTraits.h"
#include "model/NetworkInterface.h"
#include "platform/SocketCalls.h"
#include "wire/DiscoveryControlMessage.h"

namespace kavro {

struct IncomingControlEnvelope {
    std::string sourceIPAddress;
    DiscoveryControlMessage message;

    bool operator==(const IncomingControlEnvelope&) const = default;
};

struct ControlServiceDependencies {
    // None: "com.kavro.control.listener" (serial), "com.kavro.control.connections" (concurrent),
    // "com.kavro.control.sender" (serial).
    std::shared_ptr<Executor> listenerQueue;
    std::shared_ptr<Executor> connectionQueue;
    std::shared_ptr<Executor> senderQueue;
    std::shared_ptr<platform::SocketCalls> sockets;  // required: the platform's socket calls
    const Clock* clock = nullptr;                    // none: the system clock
    // Where to look for lsof, which names the holder of the control port; none: its usual places.
    std::vector<std::string> portOwnerToolCandidates;
    // Who may send a control request, and whose connections are never crowded out; none: one of
    // its own that discovery does not fill, so every request is refused.
    std::shared_ptr<LinkPeerAdmission> peerAdmission;
};

class ControlService : public std::enable_shared_from_this<ControlService> {
  public:
    using MessageHandler = std::function<void(const IncomingControlEnvelope&)>;
    using SendResult = ControlSendResult;
    using SendCompletion = std::function<void(const std::variant<SendResult, ControlSocketError>&)>;
    using QualityCompletion = std::function<void(const std::variant<bool, ControlSocketError>&)>;

    static std::shared_ptr<ControlService> create(MessageHandler messageHandler,
                                                  ControlServiceDependencies dependencies = {});
    ~ControlService();
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    // Asynchronous on the listener queue.
    void start();
    // Synchronous on the listener queue; never call it from there.
    void stop();
    void updateLocalInterface(std::optional<LocalNetworkInterfaceSnapshot> interface);
    // The owner's thread.
    void setActiveVisibilityPeer(const std::optional<std::string>& address);

    // Queued on the sender queue; the completion runs there, once, unless the service is gone.
    void send(const DiscoveryControlMessage& message, const std::string& peer, bool allowUDPFallback,
              SendCompletion completion);
    void sendVideoQuality(const DiscoveryControlMessage& message, const std::string& peer, uint64_t sequence,
                          VideoQualityMode quality, QualityCompletion completion);

    const std::shared_ptr<Executor>& listenerQueue() const { return listenerQueue_; }
    // On the listener queue.
    std::optional<std::string> boundIPAddress() const { return boundIPAddress_; }
    int64_t bindFailureCount() const { return bindFailureCount_; }
    bool hasPendingRetry() const { return listenerRetryWorkItem_.isValid(); }

    static constexpr int listenBacklog = 8;
    static constexpr int maximumConcurrentConnections = 8;
    static constexpr double interfaceWaitSeconds = 0.75;
    static constexpr double receiveTimeoutSeconds = 0.3;
    // A sender writes its whole message at once, right after connecting; this bounds how long a
    // trickle of bytes can hold one of the eight places.
    static constexpr double messageDeadlineSeconds = 2.0;
    static constexpr size_t readLimitBytes = 4096;
    // min(0.5 + 0.25 × max(n − 1, 0), 2.0) seconds after n consecutive failures.
    static double retryDelay(int64_t failureCount);

  private:
    ControlService(MessageHandler messageHandler, ControlServiceDependencies dependencies);

    // Listener queue.
    void startListener(const std::string& trigger);
    void stopListener(const std::string& reason);
    void scheduleListenerRetry(const std::string& reason, double delay);
    void acceptPendingConnections();
    void runPortOwnerDiagnostic();
    // The connections being read, for the deadline and for eviction; under connectionsLock_.
    struct ActiveConnection {
        std::string address;
        int descriptor = -1;
        bool known = false;   // the admission knew the address when it connected
        bool reading = true;  // cut only while its message is read
        std::optional<std::string> cutReason{};
        TimerHandle deadline{};
    };
    // Listener queue: takes the connection into the table, or refuses it.
    bool admitConnection(uint64_t serial, const std::string& address, int descriptor);
    // Any queue: ends the read of a connection (shutdown) unless it is done reading.
    void cutConnection(uint64_t serial, const std::string& reason);
    // Connection queue: the read is over; the reason when it was cut.
    std::optional<std::string> finishReading(uint64_t serial);
    void forgetConnection(uint64_t serial);

    // Connection queue.
    void handleControlConnection(uint64_t serial, int descriptor, const std::string& sourceIPAddress);
    // Decodes, acknowledges and delivers one whole message; raises what makes it unusable.
    void processControlMessage(int descriptor, const std::string& received, const std::string& address);
    void logIgnoredControlData(const std::string& errorText, const std::string& received,
                               const std::string& address);
    // Sender queue.
    uint32_t currentInterfaceIndex();

    std::shared_ptr<Executor> listenerQueue_;
    std::shared_ptr<Executor> connectionQueue_;
    std::shared_ptr<Executor> senderQueue_;
    std::shared_ptr<platform::SocketCalls> sockets_;
    ControlMessageSender sender_;  // sender queue
    const Clock* clock_;
    std::vector<std::string> portOwnerToolCandidates_;
    MessageHandler messageHandler_;

    bool desiredRunning_ = false;
    int listenerDescriptor_ = -1;
    std::unique_ptr<platform::ReadSource> listenerSource_;
    TimerHandle listenerRetryWorkItem_;
    std::optional<LocalNetworkInterfaceSnapshot> localInterface_;
    uint32_t localInterfaceIndex_ = 0;
    std::optional<std::string> boundIPAddress_;
    int64_t bindFailureCount_ = 0;
    double lastPortOwnerDiagnosticUptime_ = 0;

    std::mutex decodeErrorLock_;
    std::string lastDecodeErrorSignature_;
    double lastDecodeErrorLogUptime_ = 0;
    int64_t suppressedDecodeErrorCount_ = 0;

    std::mutex visibilityLock_;
    VideoVisibilityGate visibilityGate_;

    std::shared_ptr<LinkPeerAdmission> peerAdmission_;
    std::mutex connectionsLock_;
    std::map<uint64_t, ActiveConnection> connections_;
    uint64_t nextConnectionSerial_ = 0;  // listener queue
};

}  // namespace kavro
