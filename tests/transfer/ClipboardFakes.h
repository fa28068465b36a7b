// Recording stand-ins around the clipboard session: file-transfer and
// drag-and-drop controllers that note every call as one line of text, and a
// packet as a peer sends it.
#pragma once

#include <string>
#include <vector>

#include "model/ClipboardMessageType.h"
#include "support/fakes/FakeClipboardTransport.h"
#include "transfer/clipboard/ClipboardDragDrop.h"
#include "transfer/clipboard/ClipboardFileTransfer.h"

namespace kavro::test {

// One packet as a peer would send it: total and payload size are the payload's length.
inline ClipboardPacket clipboardPacket(ClipboardMessageType type, uint64_t id, Bytes payload,
                                       uint32_t flags = 0) {
    ClipboardPacket packet;
    packet.header.rawType = static_cast<uint32_t>(type);
    packet.header.transferID = id;
    packet.header.totalSize = payload.size();
    packet.header.payloadSize = static_cast<uint32_t>(payload.size());
    packet.header.flags = flags;
    packet.payload = std::move(payload);
    return packet;
}

class FakeFileTransfer final : public ClipboardFileTransfer {
  public:
    void startSession(const std::string& local, const std::string& peer, SessionRole role,
                      SessionGeneration generation) override {
        calls.push_back("transfer.startSession local=" + local + " peer=" + peer +
                        " role=" + rawString(role) + " generation=" + std::to_string(generation.rawValue));
    }
    void stopSession(bool publish) override {
        calls.push_back("transfer.stopSession publish=" + std::to_string(publish));
    }
    void clearRemoteOffer(const std::string& reason) override {
        calls.push_back("transfer.clearRemoteOffer " + reason);
    }
    void prepareClipboardOffer(const std::vector<std::string>& files, OfferCompletion completion) override {
        std::string line = "transfer.prepareClipboardOffer";
        for (const auto& f : files) line += " " + f;
        calls.push_back(line);
        pendingOffers.push_back(std::move(completion));
    }
    void cacheRemoteOffer(uint64_t id, const Bytes& payload) override {
        calls.push_back("transfer.cacheRemoteOffer id=" + std::to_string(id) +
                        " bytes=" + std::to_string(payload.size()));
    }
    void beginIntake(const Bytes& payload, const std::optional<std::string>& folder,
                     const std::string& label) override {
        calls.push_back("transfer.beginIntake bytes=" + std::to_string(payload.size()) +
                        " folder=" + folder.value_or("-") + " label=" + label);
    }
    void handlePeerProgress(const ClipboardPacket& packet) override {
        calls.push_back("transfer.handlePeerProgress id=" + std::to_string(packet.header.transferID) +
                        " flags=" + std::to_string(packet.header.flags));
    }
    void handlePeerCancel(uint64_t id) override {
        calls.push_back("transfer.handlePeerCancel id=" + std::to_string(id));
    }

    std::vector<std::string> calls;
    std::vector<OfferCompletion> pendingOffers;
};

class FakeDragDrop final : public ClipboardDragDrop {
  public:
    void start(SessionRole role, SessionGeneration generation) override {
        calls.push_back("drag.start role=" + rawString(role) +
                        " generation=" + std::to_string(generation.rawValue));
    }
    void stop(const std::string& reason) override { calls.push_back("drag.stop " + reason); }
    void handleRemoteDragInfo(const Bytes& payload) override {
        calls.push_back("drag.handleRemoteDragInfo bytes=" + std::to_string(payload.size()));
    }

    std::vector<std::string> calls;
};

}  // namespace kavro::test
