// The clipboard channel of one session, in both roles. Local clipboard
// changes become packets for the peer (text as UTF-16LE, pictures as PNG, an
// empty clipboard as a clear, a file list as an offer prepared by the file
// transfer controller); the peer's packets are applied to the local
// clipboard or handed to the file-transfer and drag-and-drop controllers,
// which send through this channel too. A change made while the channel is
// not connected waits (the newest only) and goes out once it connects.
// Publishes the channel's state in the runtime store. Created once by the
// composition root; main thread only. The transport reaches it through
// main-thread tasks that hold its forwarder weakly; a received packet's text
// or picture is decoded on the transport's queue before it gets there (a
// picture as far as the clipboard will offer it), one packet at a time (the
// transport reads on once the main thread is done).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/SessionState.h"
#include "model/StateEnums.h"
#include "platform/Pasteboard.h"
#include "runtime/RuntimeStore.h"
#include "transfer/clipboard/ClipboardConnectionService.h"
#include "transfer/clipboard/ClipboardDragDrop.h"
#include "transfer/clipboard/ClipboardFileTransfer.h"
#include "transfer/clipboard/PasteboardBridge.h"

namespace kavro {

class ClipboardSessionController;

// A received packet with its costly part worked out where it was read: the text of
// a textUTF16 packet, the PNG of a dib packet decoded for the clipboard, or why there is none.
struct PreparedClipboardPacket {
    ReceivedClipboardPacket received;
    std::optional<std::string> text;
    std::shared_ptr<const platform::PreparedPNG> picture;
    std::string failure;
};

// Holds the controller weakly; both transport handlers go through it.
class ClipboardSessionForwarder {
  public:
    std::weak_ptr<ClipboardSessionController> target;
};

class ClipboardSessionController final : public std::enable_shared_from_this<ClipboardSessionController> {
  public:
    static constexpr const char* defaultClearReason = "peer clear";
    static constexpr const char* offerBeginSource = "CB_HTTP_FILE_BEGIN";
    static constexpr double disconnectLogIntervalSeconds = 10.0;

    // Tests substitute the transport and the bridge; empty means the real ones.
    struct Services {
        std::shared_ptr<ClipboardTransport> transport;
        std::shared_ptr<PasteboardBridge> pasteboard;
    };

    // The bridge is made on `pasteboard` unless services name one.
    static std::shared_ptr<ClipboardSessionController> create(
        std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<platform::Pasteboard> pasteboard,
        Services services = {});
    ~ClipboardSessionController();
    ClipboardSessionController(const ClipboardSessionController&) = delete;
    ClipboardSessionController& operator=(const ClipboardSessionController&) = delete;

    void setFileTransferController(std::weak_ptr<ClipboardFileTransfer> controller) {
        fileTransferController_ = std::move(controller);
    }
    void setDragDropController(std::weak_ptr<ClipboardDragDrop> controller) {
        dragDropController_ = std::move(controller);
    }

    // Ends the previous session first; starts nothing unless both addresses are link addresses.
    void start(SessionRole role, bool isServer, const std::string& peerIPAddress,
               const std::string& localIPAddress, uint16_t port, SessionGeneration generation);
    // publish: also show the channel as disconnected.
    void stop(bool publish);
    // True unless the channel of this generation is connecting or connected.
    bool needsRestart(SessionGeneration generation);

    // The packet sender of the file-transfer and drag-and-drop controllers.
    bool sendTransferPacket(ClipboardMessageType type, uint64_t transferID, uint64_t totalSize,
                            uint64_t offset, uint32_t flags, Bytes payload);
    // sendTransferPacket behind a closure that holds this controller weakly.
    ClipboardPacketSender packetSender();

    // Main-thread entries of the bridge, the file-transfer controller and the forwarder.
    void handleLocalContent(const ClipboardContent& content);
    void handlePreparedOffer(const PreparedClipboardOfferResult& result,
                             const std::vector<std::string>& files);
    void handleTransportEvent(const ClipboardConnectionEvent& event, SessionGeneration generation);
    void handleReceivedPacket(const PreparedClipboardPacket& prepared);
    // Any thread; the picture is decoded through `pasteboard`.
    static PreparedClipboardPacket prepareReceivedPacket(ReceivedClipboardPacket received,
                                                         const PasteboardBridge& pasteboard);

    const std::optional<SessionGeneration>& activeGeneration() const { return activeGeneration_; }
    SessionRole role() const { return role_; }
    uint64_t nextTransferID() const { return nextTransferID_; }
    const std::shared_ptr<PasteboardBridge>& pasteboard() const { return pasteboard_; }

  private:
    ClipboardSessionController(std::weak_ptr<RuntimeStore> runtimeStore,
                               std::shared_ptr<ClipboardTransport> transport,
                               std::shared_ptr<PasteboardBridge> pasteboard);

    // The packets of a text, picture or clear; false when they were not queued.
    bool sendLocalContent(const ClipboardContent& content);
    // The id the packet went with, or none when the transport refused it.
    std::optional<uint64_t> sendPacket(ClipboardMessageType type, uint32_t flags, Bytes payload,
                                       uint64_t transferID, bool assignID);
    // The clear and the offer of copied files; false when they were not queued.
    bool sendFileOffer(const PreparedClipboardOffer& offer);
    void handleRemoteFileOffer(const ClipboardPacket& packet);
    void clearFileOffers(const std::string& reason);
    void publishState(ClipboardState clipboardState, ChannelState channelState);
    // True when work of this generation still belongs to the running session.
    bool isCurrent(SessionGeneration generation);

    std::weak_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<ClipboardTransport> transport_;
    std::shared_ptr<PasteboardBridge> pasteboard_;
    std::shared_ptr<ClipboardSessionForwarder> forwarder_ = std::make_shared<ClipboardSessionForwarder>();
    std::shared_ptr<Executor> mainExecutor_;
    std::weak_ptr<ClipboardFileTransfer> fileTransferController_;
    std::weak_ptr<ClipboardDragDrop> dragDropController_;
    std::optional<SessionGeneration> activeGeneration_;
    SessionRole role_ = SessionRole::none;
    uint64_t nextTransferID_ = 1;
    std::vector<std::string> localFileURLs_;

    bool transportConnected_ = false;
    // A local change that could not go out yet; sent when the channel connects.
    std::optional<ClipboardContent> pendingLocalContent_;
    // Likewise for the offer of copied files (the newer of the two replaces the other).
    std::optional<PreparedClipboardOffer> pendingFileOffer_;
    // The last local change queued, and the id of its content packet, in case the write is dropped.
    std::optional<std::pair<ClipboardContent, uint64_t>> lastQueuedLocalContent_;
};

}  // namespace kavro
