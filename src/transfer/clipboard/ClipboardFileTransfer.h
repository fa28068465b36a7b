// What the clipboard session asks of the file-transfer controller: follow the
// session, turn a copied file list into an offer for the peer, and take the
// peer's offers, progress and cancellations. Also the packet sender that the
// clipboard session lends to it and to drag and drop. Main thread; the
// file-transfer controller implements it and holds the sender.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/Bytes.h"
#include "model/ClipboardMessageType.h"
#include "model/SessionState.h"
#include "wire/ClipboardPacket.h"

namespace kavro {

// An offer of local files, ready to be sent: its transfer id and its text (the key=value lines).
struct PreparedClipboardOffer {
    uint64_t transferID = 0;
    std::string payloadText;
    std::vector<std::string> sourceFiles;

    bool operator==(const PreparedClipboardOffer&) const = default;
};

// The offer, or the description of why it could not be prepared.
struct PreparedClipboardOfferResult {
    std::optional<PreparedClipboardOffer> offer;
    std::string failure;
};

// Queues one typed packet on the clipboard channel; false when it was not queued.
using ClipboardPacketSender =
    std::function<bool(ClipboardMessageType type, uint64_t transferID, uint64_t totalSize, uint64_t offset,
                       uint32_t flags, Bytes payload)>;

class ClipboardFileTransfer {
  public:
    using OfferCompletion = std::function<void(const PreparedClipboardOfferResult&)>;

    virtual ~ClipboardFileTransfer() = default;

    virtual void startSession(const std::string& localIPAddress, const std::string& peerIPAddress,
                              SessionRole role, SessionGeneration generation) = 0;
    virtual void stopSession(bool publish) = 0;
    // Forgets the peer's cached offer (the one a paste would pull).
    virtual void clearRemoteOffer(const std::string& reason) = 0;
    // Builds an offer of these files; the completion runs later, on the main thread.
    virtual void prepareClipboardOffer(const std::vector<std::string>& files, OfferCompletion completion) = 0;
    virtual void cacheRemoteOffer(uint64_t transferID, const Bytes& payload) = 0;
    virtual void beginIntake(const Bytes& payload, const std::optional<std::string>& destinationFolder,
                             const std::string& sourceLabel) = 0;
    virtual void handlePeerProgress(const ClipboardPacket& packet) = 0;
    virtual void handlePeerCancel(uint64_t transferID) = 0;
};

}  // namespace kavro
