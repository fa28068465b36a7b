// The file transfers of one session, on either machine. As receiver it takes
// the peer's offers (at once, or kept until the user pastes), pulls manifest
// and files on its worker queue into a local folder and reports progress,
// completion, failure or cancellation to the peer; as sender it owns the HTTP
// file server that serves this machine's offers and follows the server's and
// the peer's progress. One transfer, in either direction, is active at a
// time; the runtime store's transfer snapshot shows it. Created once by the
// composition root; main thread only. Worker results come back as main-thread
// tasks through a forwarder that holds the controller weakly, and each is
// dropped when its session or transfer is no longer the current one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/Bytes.h"
#include "model/ClipboardMessageType.h"
#include "model/SessionState.h"
#include "model/StateEnums.h"
#include "runtime/RuntimeStore.h"
#include "transfer/clipboard/ClipboardFileTransfer.h"
#include "transfer/files/FileHTTPClient.h"
#include "transfer/files/FileHTTPServerService.h"
#include "transfer/files/FileOfferPreparation.h"
#include "wire/ClipboardPacket.h"
#include "wire/FileOfferPayload.h"

namespace kavro {

class FileTransferSessionController;

// Hands worker results to the main thread while the controller exists.
class FileTransferWorkerForwarder {
  public:
    std::weak_ptr<FileTransferSessionController> target;
    void post(std::function<void(FileTransferSessionController&)> body) const;
};

struct FileDownloadProgress {
    uint64_t transferID = 0;
    std::string displayName;
    uint64_t totalBytes = 0;
    uint64_t completedBytes = 0;
    std::string currentPath;
    uint64_t currentDoneBytes = 0;
    uint64_t currentTotalBytes = 0;
    uint32_t currentIndex = 0;
    uint32_t itemCount = 0;
    bool operator==(const FileDownloadProgress&) const = default;
};

// What a receive does with names that exist: the offer decides, except that a
// local switch on rename renames an overwriting offer too.
FileConflictPolicy receivedConflictPolicy(FileConflictPolicy offered,
                                          std::optional<FileConflictPolicy> localSwitch);

class FileTransferSessionController final
    : public ClipboardFileTransfer,
      public std::enable_shared_from_this<FileTransferSessionController> {
  public:
    static constexpr uint64_t firstTransferID = 2600001;
    static constexpr double progressPacketIntervalSeconds = 0.1;
    static constexpr double localSendProgressIntervalSeconds = 0.08;
    static constexpr double resetDelaySeconds = 2.5;

    // Queues one clipboard-channel packet; false when it was not queued.
    using PacketSender = ClipboardPacketSender;
    using PreparedOfferCompletion = std::function<void(const PreparedFileOfferResult&)>;

    // Every member may be left empty for its default.
    struct Services {
        std::shared_ptr<Executor> workerQueue;          // "com.kavro.transfer.worker"
        std::shared_ptr<FileHTTPServerService> server;  // created
        std::shared_ptr<const FileHTTPClient> client;   // created
        // True when the local clipboard holds nothing a paste would take instead (default: true).
        std::function<bool()> isLocalPasteboardEmpty;
        // True while the main window has the keyboard (default: false).
        std::function<bool()> isMainWindowKey;
        // The local user's same-name switch; without one the offer's policy holds.
        std::function<FileConflictPolicy()> localConflictPolicy;
        // Where received files go (default: the desktop folder).
        std::function<std::string()> incomingFilesFolder;
    };

    static std::shared_ptr<FileTransferSessionController> create(std::weak_ptr<RuntimeStore> runtimeStore,
                                                                 Services services = {});
    ~FileTransferSessionController();
    FileTransferSessionController(const FileTransferSessionController&) = delete;
    FileTransferSessionController& operator=(const FileTransferSessionController&) = delete;

    void setPacketSender(PacketSender sender) { packetSender_ = std::move(sender); }
    // The window layer's answers, once it exists. The same-name switch can only make a receive safer.
    void setLocalConflictPolicy(std::function<FileConflictPolicy()> policy) {
        services_.localConflictPolicy = std::move(policy);
    }
    void setMainWindowKeyQuery(std::function<bool()> query) { services_.isMainWindowKey = std::move(query); }
    // Runs with each session start and stop (the paste key monitor follows the session).
    void setPasteMonitorSwitch(std::function<void(bool running)> pasteMonitorSwitch) {
        pasteMonitorSwitch_ = std::move(pasteMonitorSwitch);
    }

    void start(const std::string& localIPAddress, const std::string& peerIPAddress, SessionRole role,
               SessionGeneration generation);
    void stop(bool resetTransferState);

    // Receiving.
    void handleHTTPFileBegin(const Bytes& payload, const std::optional<std::string>& targetDirectory,
                             const std::string& source);
    void cacheRemoteOffer(uint64_t transferID, const Bytes& payload) override;
    void clearRemoteOffer(const std::string& reason) override;
    void pasteRemoteOffer(const std::string& source);
    void handleInjectedPaste();
    void handleRemoteCancel(uint64_t transferID);

    // Sending.
    void prepareOffer(const std::vector<std::string>& sources, PreparedOfferCompletion completion);
    void noteOfferSent(const HTTPFileBeginPayload& payload, const std::string& source);
    // Where received files land: the services' folder, else the user's received-file folder.
    std::string incomingFilesFolder() const;
    void handleRemoteProgress(const ClipboardPacket& packet);
    void handleLocalSendProgress(const FileHTTPServerSendProgress& progress);

    void cancelActiveTransfer();

    // The clipboard channel's hand-over.
    void startSession(const std::string& localIPAddress, const std::string& peerIPAddress, SessionRole role,
                      SessionGeneration generation) override {
        start(localIPAddress, peerIPAddress, role, generation);
    }
    void stopSession(bool publish) override { stop(publish); }
    void prepareClipboardOffer(const std::vector<std::string>& files, OfferCompletion completion) override;
    void beginIntake(const Bytes& payload, const std::optional<std::string>& destinationFolder,
                     const std::string& sourceLabel) override {
        handleHTTPFileBegin(payload, destinationFolder, sourceLabel);
    }
    void handlePeerProgress(const ClipboardPacket& packet) override { handleRemoteProgress(packet); }
    void handlePeerCancel(uint64_t transferID) override { handleRemoteCancel(transferID); }
    bool isLocalPasteboardEmpty() const;

    // Worker results (main thread, through the forwarder).
    void handleDownloadProgress(const FileDownloadProgress& progress, SessionGeneration generation);
    void handleDownloadFinished(const RemoteFileOffer& offer, const std::string& folder,
                                SessionGeneration generation);
    void handleDownloadFailed(const RemoteFileOffer& offer, const FileTransferFailure& failure,
                              SessionGeneration generation);
    void finishOfferPreparation(const PreparedFileOfferResult& result, SessionGeneration generation,
                                const PreparedOfferCompletion& completion);

    const std::optional<SessionGeneration>& activeGeneration() const { return activeGeneration_; }
    const std::optional<uint64_t>& activeTransferID() const { return activeTransferID_; }
    const std::optional<RemoteFileOffer>& remoteOffer() const { return remoteOffer_; }
    SessionRole role() const { return role_; }
    uint64_t nextTransferID() const { return nextTransferID_; }
    const std::shared_ptr<FileHTTPServerService>& server() const { return server_; }

  private:
    FileTransferSessionController(std::weak_ptr<RuntimeStore> runtimeStore, Services services);

    void receiveOffer(const RemoteFileOffer& offer, const std::optional<std::string>& targetDirectory,
                      const std::string& source);
    std::optional<std::string> resolveOfferTargetDirectory(const std::string& targetPath) const;
    static void runFileDownload(const std::shared_ptr<const FileHTTPClient>& client,
                                const RemoteFileOffer& offer, const FileHTTPClient::DownloadContext& context,
                                const std::shared_ptr<FileTransferWorkerForwarder>& forwarder,
                                SessionGeneration generation);
    // True while results of this generation still belong to the running session.
    bool isCurrent(SessionGeneration generation) const;
    void show(TransferState state, const std::string& name, uint64_t completed, uint64_t total);
    void post(const std::string& text);
    void send(ClipboardMessageType type, uint64_t transferID, uint64_t totalSize, uint64_t offset,
              uint32_t flags, const std::string& payload);
    void clearActiveTransfer();
    void scheduleTransferUIReset();
    double uptime() const;

    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<FileHTTPServerService> server_;
    std::shared_ptr<const FileHTTPClient> client_;
    std::shared_ptr<Executor> workerQueue_;
    std::shared_ptr<FileTransferWorkerForwarder> workerForwarder_ =
        std::make_shared<FileTransferWorkerForwarder>();
    std::unique_ptr<const FileOfferPreparation> offerPreparation_;
    Services services_;
    PacketSender packetSender_;
    std::function<void(bool)> pasteMonitorSwitch_;
    std::optional<SessionGeneration> activeGeneration_;
    std::string localIPAddress_;
    std::string peerIPAddress_;
    SessionRole role_ = SessionRole::none;
    uint64_t nextTransferID_ = firstTransferID;
    std::optional<RemoteFileOffer> remoteOffer_;
    std::shared_ptr<FileTransferCancellationToken> activeCancellation_;
    std::optional<uint64_t> activeTransferID_;
    uint64_t runtimeResetSerial_ = 0;
    double lastProgressSentUptime_ = 0;
    double lastLocalSendProgressUptime_ = 0;
    int lastLocalSendProgressBucket_ = -1;
};

}  // namespace kavro
