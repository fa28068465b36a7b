#include "transfer/clipboard/ClipboardSessionController.h"

#include <filesystem>
#include <map>

#include "base/Socket.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "transfer/images/DIBImageConversion.h"
#include "wire/ClipboardPacket.h"
#include "wire/LittleEndian.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

constexpr const char* sessionTag = "CLIP";
constexpr const char* localTag = "CLIP][LOCAL";
constexpr const char* receiveTag = "CLIP][RECV";
constexpr const char* sendTag = "CLIP][SEND";
constexpr const char* localFileTag = "CLIPFILE][LOCAL";
constexpr const char* remoteFileTag = "CLIPFILE][REMOTE";

std::string g(SessionGeneration generation) {
    return std::to_string(generation.rawValue);
}

Bytes utf8Bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string standardizedPath(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::vector<std::string> standardizedPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(standardizedPath(path));
    return out;
}

// Lines end at "\n" and at a "\r" on its own; "\r\n" stays inside its line.
std::vector<std::string> offerLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            line += "\r\n";
            ++i;
        } else if (c == '\n' || c == '\r') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += c;
        }
    }
    lines.push_back(std::move(line));
    return lines;
}

int64_t signedDecimal(std::string_view text) {
    if (startsWith(text, "+") && !startsWith(text.substr(1), "-") && !startsWith(text.substr(1), "+")) {
        text.remove_prefix(1);
    }
    return parseInt64(text).value_or(0);
}

const char* kindText(const ClipboardContent& content) {
    switch (content.kind) {
        case ClipboardContent::Kind::text:
            return "text";
        case ClipboardContent::Kind::png:
            return "image";
        case ClipboardContent::Kind::files:
            return "files";
        case ClipboardContent::Kind::empty:
            break;
    }
    return "empty";
}

uint32_t raw(ClipboardMessageType type) {
    return static_cast<uint32_t>(type);
}

}  // namespace

std::shared_ptr<ClipboardSessionController> ClipboardSessionController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, std::shared_ptr<platform::Pasteboard> pasteboard,
    Services services) {
    std::shared_ptr<ClipboardTransport> transport =
        services.transport ? services.transport : std::make_shared<ClipboardConnectionService>();
    auto bridge = services.pasteboard ? services.pasteboard
                                      : PasteboardBridge::create(std::move(pasteboard), mainExecutorPtr());
    auto controller = std::shared_ptr<ClipboardSessionController>(
        new ClipboardSessionController(std::move(runtimeStore), std::move(transport), std::move(bridge)));
    controller->forwarder_->target = controller;
    return controller;
}

ClipboardSessionController::ClipboardSessionController(std::weak_ptr<RuntimeStore> runtimeStore,
                                                       std::shared_ptr<ClipboardTransport> transport,
                                                       std::shared_ptr<PasteboardBridge> pasteboard)
    : runtimeStore_(std::move(runtimeStore)),
      transport_(std::move(transport)),
      pasteboard_(std::move(pasteboard)),
      mainExecutor_(mainExecutorPtr()) {}

ClipboardSessionController::~ClipboardSessionController() {
    transport_->stop();
    pasteboard_->stop();
}

void ClipboardSessionController::start(SessionRole role, bool isServer, const std::string& peerIPAddress,
                                       const std::string& localIPAddress, uint16_t port,
                                       SessionGeneration generation) {
    stop(false);
    if (!hasLinkPrefix(peerIPAddress) || !hasLinkPrefix(localIPAddress)) return;
    activeGeneration_ = generation;
    role_ = role;
    if (auto transfer = fileTransferController_.lock()) {
        transfer->startSession(localIPAddress, peerIPAddress, role, generation);
    }
    if (auto dragDrop = dragDropController_.lock()) dragDrop->start(role, generation);
    publishState(ClipboardState::ready, ChannelState::connecting);

    std::weak_ptr<ClipboardSessionController> weak = weak_from_this();
    pasteboard_->start([weak](const ClipboardContent& content) {
        if (auto self = weak.lock()) self->handleLocalContent(content);
    });

    std::weak_ptr<ClipboardSessionForwarder> forwarder = forwarder_;
    std::weak_ptr<Executor> executor = mainExecutor_;
    auto eventHandler = [forwarder, executor](const ClipboardConnectionEvent& event, SessionGeneration g) {
        auto main = executor.lock();
        if (!main) return;
        main->post([forwarder, event, g] {
            auto target = forwarder.lock();
            if (!target) return;
            if (auto controller = target->target.lock()) controller->handleTransportEvent(event, g);
        });
    };
    // Runs on the transport's queue, which waits for the main thread to let the packet go.
    std::weak_ptr<PasteboardBridge> weakBridge = pasteboard_;
    auto packetHandler = [forwarder, executor, weakBridge](ReceivedClipboardPacket received) {
        auto main = executor.lock();
        auto bridge = weakBridge.lock();
        if (!main || !bridge) return;
        auto shared =
            std::make_shared<PreparedClipboardPacket>(prepareReceivedPacket(std::move(received), *bridge));
        main->post([forwarder, shared] {
            auto target = forwarder.lock();
            if (!target) return;
            if (auto controller = target->target.lock()) controller->handleReceivedPacket(*shared);
        });
    };
    const auto transportRole = isServer ? ClipboardConnectionRole::server : ClipboardConnectionRole::client;
    transport_->start({transportRole, localIPAddress, peerIPAddress, port, generation}, eventHandler,
                      packetHandler);
    logInfo(sessionTag, "session start generation=" + g(generation) + " role=" + rawString(role) +
                            " transport=" + (isServer ? "server" : "client") + " local=" + localIPAddress +
                            " peer=" + peerIPAddress + ":" + std::to_string(port));
}

void ClipboardSessionController::stop(bool publish) {
    transport_->stop();
    pasteboard_->stop();
    if (auto transfer = fileTransferController_.lock()) transfer->stopSession(publish);
    if (auto dragDrop = dragDropController_.lock()) dragDrop->stop("clipboard/session stop");
    activeGeneration_.reset();
    role_ = SessionRole::none;
    localFileURLs_.clear();
    transportConnected_ = false;
    pendingLocalContent_.reset();
    pendingFileOffer_.reset();
    lastQueuedLocalContent_.reset();
    if (publish) publishState(ClipboardState::disconnected, ChannelState::disconnected);
}

bool ClipboardSessionController::needsRestart(SessionGeneration generation) {
    if (!activeGeneration_ || *activeGeneration_ != generation) return true;
    auto store = runtimeStore_.lock();
    if (!store || store->snapshot().generation != generation) return true;
    const ChannelState channel = store->snapshot().network.clipboard;
    return channel == ChannelState::disconnected || channel == ChannelState::error;
}

bool ClipboardSessionController::sendTransferPacket(ClipboardMessageType type, uint64_t transferID,
                                                    uint64_t totalSize, uint64_t offset, uint32_t flags,
                                                    Bytes payload) {
    ClipboardPacket packet;
    packet.header.rawType = raw(type);
    packet.header.transferID = transferID;
    packet.header.totalSize = totalSize;
    packet.header.offset = offset;
    packet.header.payloadSize = static_cast<uint32_t>(std::min<size_t>(payload.size(), UINT32_MAX));
    packet.header.flags = flags;
    const size_t length = payload.size();
    packet.payload = std::move(payload);
    const auto result = transport_->send(packet);
    if (result) {
        logInfo(sendTag, "transfer queued type=" + std::to_string(raw(type)) +
                             " id=" + std::to_string(transferID) + " total=" + std::to_string(totalSize) +
                             " offset=" + std::to_string(offset) + " flags=" + std::to_string(flags) +
                             " bytes=" + std::to_string(length));
    } else {
        logMessage("WARN", sendTag,
                   "transfer queue failed type=" + std::to_string(raw(type)) +
                       " id=" + std::to_string(transferID) + " reason=" + result.failure);
    }
    return result.queued;
}

ClipboardPacketSender ClipboardSessionController::packetSender() {
    std::weak_ptr<ClipboardSessionController> weak = weak_from_this();
    return [weak](ClipboardMessageType type, uint64_t transferID, uint64_t totalSize, uint64_t offset,
                  uint32_t flags, Bytes payload) {
        auto self = weak.lock();
        return self &&
               self->sendTransferPacket(type, transferID, totalSize, offset, flags, std::move(payload));
    };
}

std::optional<uint64_t> ClipboardSessionController::sendPacket(ClipboardMessageType type, uint32_t flags,
                                                               Bytes payload, uint64_t transferID,
                                                               bool assignID) {
    const uint64_t id = assignID ? nextTransferID_++ : transferID;
    const size_t length = payload.size();
    ClipboardPacket packet;
    packet.header.rawType = raw(type);
    packet.header.transferID = id;
    packet.header.totalSize = length;
    packet.header.payloadSize = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
    packet.header.flags = flags;
    packet.payload = std::move(payload);
    const auto result = transport_->send(packet);
    if (!result) {
        logMessage("WARN", sendTag,
                   "queue failed type=" + std::to_string(raw(type)) + " bytes=" + std::to_string(length) +
                       " reason=" + result.failure);
        return std::nullopt;
    }
    logInfo(sendTag, "queued type=" + std::to_string(raw(type)) + " id=" + std::to_string(id) +
                         " flags=" + std::to_string(flags) + " bytes=" + std::to_string(length));
    return id;
}

void ClipboardSessionController::handleLocalContent(const ClipboardContent& content) {
    if (!activeGeneration_) return;
    pendingFileOffer_.reset();
    if (content.kind == ClipboardContent::Kind::files) {
        localFileURLs_ = content.files;
        const auto files = standardizedPaths(content.files);
        auto transfer = fileTransferController_.lock();
        if (!transfer) {
            logMessage("WARN", localFileTag,
                       "files not offered yet: no file transfer count=" + std::to_string(files.size()));
            return;
        }
        std::weak_ptr<ClipboardSessionController> weak = weak_from_this();
        transfer->prepareClipboardOffer(files, [weak, files](const PreparedClipboardOfferResult& result) {
            if (auto self = weak.lock()) {
                self->handlePreparedOffer(result, files);
            } else {
                logInfo(localFileTag, "discard stale prepared offer");
            }
        });
        return;
    }
    if (content.kind != ClipboardContent::Kind::empty) localFileURLs_.clear();
    if (!transportConnected_) {
        pendingLocalContent_ = content;
        logInfo(localTag, std::string("held until connected kind=") + kindText(content));
        return;
    }
    if (!sendLocalContent(content)) pendingLocalContent_ = content;
}

bool ClipboardSessionController::sendLocalContent(const ClipboardContent& content) {
    std::optional<uint64_t> id;
    switch (content.kind) {
        case ClipboardContent::Kind::text: {
            if (!sendPacket(ClipboardMessageType::remoteFileOffer, 0,
                            utf8Bytes(ClipboardPacket::fileClearMarker), 0, false)) {
                return false;
            }
            Bytes bytes = utf16LEData(content.text);
            const size_t length = bytes.size();
            if (length > ClipboardPacketHeader::payloadLimit) {
                logMessage("WARN", localTag, "text too large bytes=" + std::to_string(length));
                return true;
            }
            id = sendPacket(ClipboardMessageType::textUTF16, 0, std::move(bytes), 0, true);
            if (!id) return false;
            logInfo(localTag, "text bytes=" + std::to_string(length) +
                                  " utf16_units=" + std::to_string(utf16Length(content.text)));
            break;
        }
        case ClipboardContent::Kind::png: {
            if (!sendPacket(ClipboardMessageType::remoteFileOffer, 0,
                            utf8Bytes(ClipboardPacket::fileClearMarker), 0, false)) {
                return false;
            }
            if (content.png.size() > ClipboardPacketHeader::payloadLimit) {
                logMessage("WARN", localTag,
                           "image too large png_bytes=" + std::to_string(content.png.size()) +
                               " limit=" + std::to_string(ClipboardPacketHeader::payloadLimit));
                return true;
            }
            id = sendPacket(ClipboardMessageType::dib, ClipboardPacketHeader::pngFlag, content.png, 0, true);
            if (!id) return false;
            logInfo(localTag, "image png_bytes=" + std::to_string(content.png.size()));
            break;
        }
        case ClipboardContent::Kind::empty:
            id = sendPacket(ClipboardMessageType::clipboardClear, 0,
                            utf8Bytes(ClipboardPacket::localEmptyReason), 0, true);
            if (!id) return false;
            logInfo(localTag, "empty");
            break;
        case ClipboardContent::Kind::files:
            return true;
    }
    lastQueuedLocalContent_.emplace(content, *id);
    return true;
}

void ClipboardSessionController::handlePreparedOffer(const PreparedClipboardOfferResult& result,
                                                     const std::vector<std::string>& files) {
    if (standardizedPaths(localFileURLs_) != files) {
        logInfo(localFileTag, "discard stale prepared offer");
        return;
    }
    if (!result.offer) {
        logMessage("ERROR", localFileTag, "offer preparation failed error=" + result.failure);
        return;
    }
    const PreparedClipboardOffer& offer = *result.offer;
    if (offer.payloadText.size() > ClipboardPacketHeader::payloadLimit) {
        logMessage("ERROR", localFileTag,
                   "offer payload too large bytes=" + std::to_string(offer.payloadText.size()));
        return;
    }
    PreparedClipboardOffer held = offer;
    held.sourceFiles = files;
    // Copied while the channel is still connecting: it goes out once it connects.
    if (transportConnected_ && sendFileOffer(held)) return;
    pendingLocalContent_.reset();
    pendingFileOffer_ = std::move(held);
    logInfo(localFileTag, "offer held until connected id=" + std::to_string(offer.transferID));
}

bool ClipboardSessionController::sendFileOffer(const PreparedClipboardOffer& offer) {
    if (!sendPacket(ClipboardMessageType::clipboardClear, 0, utf8Bytes(ClipboardPacket::fileListReason), 0,
                    false) ||
        !sendPacket(ClipboardMessageType::remoteFileOffer, 0, utf8Bytes(offer.payloadText), offer.transferID,
                    false)) {
        return false;
    }
    const auto& files = offer.sourceFiles;
    logInfo(localFileTag, "offer sent id=" + std::to_string(offer.transferID) +
                              " count=" + std::to_string(files.size()) +
                              " bytes=" + std::to_string(offer.payloadText.size()) +
                              " first=" + (files.empty() ? std::string("-") : files.front()));
    return true;
}

bool ClipboardSessionController::isCurrent(SessionGeneration generation) {
    if (!activeGeneration_ || *activeGeneration_ != generation) return false;
    auto store = runtimeStore_.lock();
    return store && store->snapshot().generation == generation;
}

void ClipboardSessionController::handleTransportEvent(const ClipboardConnectionEvent& event,
                                                      SessionGeneration generation) {
    if (!isCurrent(generation)) return;
    using Kind = ClipboardConnectionEvent::Kind;
    switch (event.kind) {
        case Kind::starting:
        case Kind::connecting:
        case Kind::listening:
            transportConnected_ = false;
            publishState(ClipboardState::ready, ChannelState::connecting);
            break;
        case Kind::disconnected:
            transportConnected_ = false;
            publishState(ClipboardState::ready, ChannelState::connecting);
            logRateLimited("WARN", sessionTag,
                           "transport disconnected generation=" + g(generation) + " reason=" + event.text,
                           disconnectLogIntervalSeconds, "clipboard-disconnect-" + g(generation));
            break;
        case Kind::rejectedPeer:
            logMessage("WARN", sessionTag, "rejected peer=" + event.text);
            break;
        case Kind::protocolError:
            transportConnected_ = false;
            publishState(ClipboardState::error, ChannelState::error);
            logMessage("ERROR", sessionTag, "protocol error=" + event.text);
            break;
        case Kind::connected:
            transportConnected_ = true;
            publishState(ClipboardState::ready, ChannelState::connected);
            logInfo(sessionTag, "ready generation=" + g(generation) + " role=" + rawString(role_));
            if (pendingLocalContent_) {
                const ClipboardContent content = std::move(*pendingLocalContent_);
                pendingLocalContent_.reset();
                logInfo(localTag, std::string("sending held change kind=") + kindText(content));
                if (!sendLocalContent(content)) pendingLocalContent_ = content;
            }
            if (pendingFileOffer_) {
                logInfo(localFileTag,
                        "sending held offer id=" + std::to_string(pendingFileOffer_->transferID));
                if (sendFileOffer(*pendingFileOffer_)) pendingFileOffer_.reset();
            }
            break;
        case Kind::stopped:
            transportConnected_ = false;
            publishState(ClipboardState::disconnected, ChannelState::disconnected);
            break;
        case Kind::sendDropped:
            // The write of the newest local change failed: it goes out again, now or on the next connection.
            if (lastQueuedLocalContent_ && lastQueuedLocalContent_->second == event.transferID &&
                event.rawType != raw(ClipboardMessageType::remoteFileOffer) && !pendingLocalContent_) {
                const ClipboardContent content = lastQueuedLocalContent_->first;
                lastQueuedLocalContent_.reset();
                if (!transportConnected_ || !sendLocalContent(content)) pendingLocalContent_ = content;
            }
            break;
    }
}

void ClipboardSessionController::clearFileOffers(const std::string& reason) {
    if (auto transfer = fileTransferController_.lock()) transfer->clearRemoteOffer(reason);
}

PreparedClipboardPacket ClipboardSessionController::prepareReceivedPacket(
    ReceivedClipboardPacket received, const PasteboardBridge& pasteboard) {
    PreparedClipboardPacket prepared{std::move(received), std::nullopt, nullptr, {}};
    const ClipboardPacket& packet = prepared.received.packet;
    switch (static_cast<ClipboardMessageType>(packet.header.rawType)) {
        case ClipboardMessageType::textUTF16:
            try {
                prepared.text = decodeUTF16LE(packet.payload);
            } catch (const WireCodingError& error) {
                prepared.failure = error.description();
            }
            break;
        case ClipboardMessageType::dib: {
            std::optional<Bytes> png = packet.header.flags == ClipboardPacketHeader::pngFlag
                                           ? std::optional<Bytes>(packet.payload)
                                           : convertDIBToPNG(packet.payload, &prepared.failure);
            if (png && png->empty()) {
                png.reset();
                prepared.failure = "empty PNG";
            }
            if (png) prepared.picture = pasteboard.preparePNG(std::move(*png));
            break;
        }
        default:
            break;
    }
    return prepared;
}

void ClipboardSessionController::handleReceivedPacket(const PreparedClipboardPacket& prepared) {
    const ReceivedClipboardPacket& received = prepared.received;
    if (!isCurrent(received.generation)) return;
    const ClipboardPacket& packet = received.packet;
    const uint32_t rawType = packet.header.rawType;
    const auto type = clipboardMessageTypeFromRawValue(rawType);
    auto transfer = fileTransferController_.lock();
    if (!type) {
        logMessage(
            "WARN", receiveTag,
            "unknown type=" + std::to_string(rawType) + " bytes=" + std::to_string(packet.payload.size()));
        return;
    }
    switch (*type) {
        case ClipboardMessageType::hello:
            logInfo(receiveTag, "HELLO generation=" + g(received.generation));
            break;
        case ClipboardMessageType::textUTF16: {
            if (!prepared.text) {
                logMessage("ERROR", receiveTag, "invalid UTF16 text error=" + prepared.failure);
                return;
            }
            const std::string& text = *prepared.text;
            clearFileOffers("remote text");
            pasteboard_->applyRemoteText(text);
            publishState(ClipboardState::ready, ChannelState::connected);
            logInfo(receiveTag, "text bytes=" + std::to_string(packet.payload.size()) +
                                    " utf16_units=" + std::to_string(utf16Length(text)));
            break;
        }
        case ClipboardMessageType::dib: {
            const uint32_t flags = packet.header.flags;
            const auto& png = prepared.picture;
            if (!png) {
                logMessage("ERROR", receiveTag,
                           "image conversion failed flag=" + std::to_string(flags) + " bytes=" +
                               std::to_string(packet.payload.size()) + " reason=" + prepared.failure);
                return;
            }
            clearFileOffers("remote image");
            pasteboard_->applyRemoteImage(*png);
            publishState(ClipboardState::ready, ChannelState::connected);
            logInfo(receiveTag, "image flag=" + std::to_string(flags) +
                                    " wire_bytes=" + std::to_string(packet.payload.size()) +
                                    " png_bytes=" + std::to_string(png->png.size()));
            break;
        }
        case ClipboardMessageType::legacyFileBegin:
        case ClipboardMessageType::legacyFileData:
        case ClipboardMessageType::legacyFileEnd:
        case ClipboardMessageType::legacyFileList:
        case ClipboardMessageType::legacyTransferBegin:
            logMessage("WARN", receiveTag, "legacy file payload ignored type=" + std::to_string(rawType));
            break;
        case ClipboardMessageType::progress:
            if (transfer) transfer->handlePeerProgress(packet);
            break;
        case ClipboardMessageType::cancel:
            if (transfer) transfer->handlePeerCancel(packet.header.transferID);
            break;
        case ClipboardMessageType::remoteFileOffer:
            handleRemoteFileOffer(packet);
            break;
        case ClipboardMessageType::remoteFileRequest:
            logMessage("WARN", receiveTag, "remote file request ignored; stage 11 owns HTTP transfer");
            break;
        case ClipboardMessageType::httpFileBegin:
            if (transfer) transfer->beginIntake(packet.payload, std::nullopt, offerBeginSource);
            break;
        case ClipboardMessageType::remoteDragInfo:
            if (auto dragDrop = dragDropController_.lock()) dragDrop->handleRemoteDragInfo(packet.payload);
            break;
        case ClipboardMessageType::clipboardClear: {
            const std::string text(packet.payload.begin(), packet.payload.end());
            const std::string reason = isValidUTF8(text) ? text : defaultClearReason;
            clearFileOffers("remote clipboard clear");
            pasteboard_->applyRemoteClear(reason);
            break;
        }
    }
}

void ClipboardSessionController::handleRemoteFileOffer(const ClipboardPacket& packet) {
    const std::string text(packet.payload.begin(), packet.payload.end());
    const bool validText = isValidUTF8(text);
    if (validText && text == ClipboardPacket::fileClearMarker) {
        clearFileOffers("peer clear marker");
        logInfo(remoteFileTag, "offer cleared by peer");
        return;
    }
    const uint64_t id = packet.header.transferID;
    if (id == 0 || packet.payload.empty()) {
        logMessage(
            "WARN", remoteFileTag,
            "invalid offer id=" + std::to_string(id) + " bytes=" + std::to_string(packet.payload.size()));
        return;
    }
    std::map<std::string, std::string> fields;
    for (const std::string& line : offerLines(validText ? text : std::string())) {
        const size_t equals = line.find('=');
        if (line.empty() || equals == std::string::npos) continue;
        fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    const auto count = fields.find("itemCount");
    const int64_t itemCount = count == fields.end() ? 0 : signedDecimal(count->second);
    const auto name = fields.find("displayName");
    if (auto transfer = fileTransferController_.lock()) transfer->cacheRemoteOffer(id, packet.payload);
    logInfo(remoteFileTag, "offer cached id=" + std::to_string(id) + " count=" + std::to_string(itemCount) +
                               " display=" + (name == fields.end() ? std::string("-") : name->second) +
                               " bytes=" + std::to_string(packet.payload.size()) + " paste_ready=1");
}

void ClipboardSessionController::publishState(ClipboardState clipboardState, ChannelState channelState) {
    auto store = runtimeStore_.lock();
    if (!store) return;
    NetworkSnapshot network = store->snapshot().network;
    network.clipboard = channelState;
    store->apply(RuntimeUpdate::network(std::move(network)));
    store->set(&RuntimeSnapshot::clipboard, clipboardState);
}

}  // namespace kavro
