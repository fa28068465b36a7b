#include "transfer/files/FileTransferSessionController.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/FileSystem.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "base/ThreadPoolExecutor.h"
#include "base/UniqueFd.h"
#include "runtime/Logger.h"
#include "transfer/files/ReceivedFileDestination.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

constexpr const char* idleText = "等待传输";
constexpr const char* sendDefaultName = "文件传输";
constexpr const char* receiveDefaultName = "文件下载";

std::string roleText(SessionRole role) {
    return rawString(role);
}

}  // namespace

FileConflictPolicy receivedConflictPolicy(FileConflictPolicy offered,
                                          std::optional<FileConflictPolicy> localSwitch) {
    return localSwitch == FileConflictPolicy::rename ? FileConflictPolicy::rename : offered;
}

void FileTransferWorkerForwarder::post(std::function<void(FileTransferSessionController&)> body) const {
    mainExecutor().post([target = target, body = std::move(body)] {
        if (auto controller = target.lock()) body(*controller);
    });
}

std::shared_ptr<FileTransferSessionController> FileTransferSessionController::create(
    std::weak_ptr<RuntimeStore> runtimeStore, Services services) {
    std::shared_ptr<FileTransferSessionController> controller(
        new FileTransferSessionController(std::move(runtimeStore), std::move(services)));
    controller->workerForwarder_->target = controller;
    std::weak_ptr<FileTransferWorkerForwarder> forwarder = controller->workerForwarder_;
    controller->server_->setSendProgressHandler([forwarder](const FileHTTPServerSendProgress& progress) {
        if (auto strong = forwarder.lock()) {
            strong->post(
                [progress](FileTransferSessionController& self) { self.handleLocalSendProgress(progress); });
        }
    });
    return controller;
}

FileTransferSessionController::FileTransferSessionController(std::weak_ptr<RuntimeStore> runtimeStore,
                                                             Services services)
    : runtimeStore_(std::move(runtimeStore)), services_(std::move(services)) {
    server_ = services_.server ? services_.server : FileHTTPServerService::create();
    client_ = services_.client ? services_.client : std::make_shared<const FileHTTPClient>();
    workerQueue_ = services_.workerQueue ? services_.workerQueue
                                         : std::make_shared<SerialQueue>("com.kavro.transfer.worker");
    offerPreparation_ = std::make_unique<const FileOfferPreparation>(workerQueue_, server_);
}

FileTransferSessionController::~FileTransferSessionController() {
    if (activeCancellation_) activeCancellation_->cancel();
    server_->setSendProgressHandler(nullptr);
    server_->stop();
}

double FileTransferSessionController::uptime() const {
    return mainExecutor().clock().uptime();
}

bool FileTransferSessionController::isCurrent(SessionGeneration generation) const {
    const auto store = runtimeStore_.lock();
    return activeGeneration_ && *activeGeneration_ == generation && store &&
           store->snapshot().generation == generation;
}

void FileTransferSessionController::show(TransferState state, const std::string& name, uint64_t completed,
                                         uint64_t total) {
    if (auto store = runtimeStore_.lock()) {
        store->set(&RuntimeSnapshot::transfer, TransferSnapshot{state, name, completed, total});
    }
}

void FileTransferSessionController::post(const std::string& text) {
    if (auto store = runtimeStore_.lock()) store->apply(RuntimeUpdate::message(text));
}

void FileTransferSessionController::send(ClipboardMessageType type, uint64_t transferID, uint64_t totalSize,
                                         uint64_t offset, uint32_t flags, const std::string& payload) {
    if (!packetSender_) return;
    packetSender_(type, transferID, totalSize, offset, flags, Bytes(payload.begin(), payload.end()));
}

void FileTransferSessionController::clearActiveTransfer() {
    activeTransferID_.reset();
    activeCancellation_.reset();
    lastLocalSendProgressUptime_ = 0;
    lastLocalSendProgressBucket_ = -1;
}

void FileTransferSessionController::start(const std::string& localIPAddress, const std::string& peerIPAddress,
                                          SessionRole role, SessionGeneration generation) {
    stop(false);
    if (!hasLinkPrefix(localIPAddress) || !hasLinkPrefix(peerIPAddress)) return;
    localIPAddress_ = localIPAddress;
    peerIPAddress_ = peerIPAddress;
    role_ = role;
    activeGeneration_ = generation;
    if (pasteMonitorSwitch_) pasteMonitorSwitch_(true);
    workerQueue_->post([server = server_, localIPAddress, peerIPAddress] {
        try {
            server->start(localIPAddress, peerIPAddress);
        } catch (const FileTransferFailure& failure) {
            logMessage("ERROR", "TRANSFER][HTTP", "server start failed error=" + failure.description());
        }
    });
    logInfo("TRANSFER", "session start generation=" + std::to_string(generation.rawValue) + " role=" +
                            roleText(role) + " local=" + localIPAddress + " peer=" + peerIPAddress);
}

void FileTransferSessionController::stop(bool resetTransferState) {
    ++runtimeResetSerial_;
    if (activeCancellation_) activeCancellation_->cancel();
    activeCancellation_.reset();
    activeTransferID_.reset();
    remoteOffer_.reset();
    if (pasteMonitorSwitch_) pasteMonitorSwitch_(false);
    workerQueue_->post([server = server_] { server->stop(); });
    activeGeneration_.reset();
    localIPAddress_.clear();
    peerIPAddress_.clear();
    role_ = SessionRole::none;
    if (resetTransferState) show(TransferState::idle, idleText, 0, 0);
}

void FileTransferSessionController::handleHTTPFileBegin(const Bytes& payload,
                                                        const std::optional<std::string>& targetDirectory,
                                                        const std::string& source) {
    HTTPFileBeginPayload offer;
    try {
        offer = HTTPFileBeginPayload::decode(ByteView(payload));
    } catch (const WireCodingError& error) {
        const std::string text = "Invalid HTTP file begin: " + error.description();
        show(TransferState::error, text, 0, 0);
        post(text);
        scheduleTransferUIReset();
        return;
    }
    auto folder = targetDirectory;
    if (!folder) folder = resolveOfferTargetDirectory(offer.targetPath);
    receiveOffer({offer.transferID, offer}, folder, source);
}

std::optional<std::string> FileTransferSessionController::resolveOfferTargetDirectory(
    const std::string& targetPath) const {
    if (targetPath.empty()) return std::nullopt;
    // The peer names at most a folder inside our own destination, and only one that exists.
    const auto ignored = [&] {
        logMessage("WARN", "TRANSFER][TARGET", "ignored invalid targetPath=" + targetPath);
        return std::nullopt;
    };
    std::vector<std::string> components;
    try {
        components = safeRelativeComponents(targetPath);
    } catch (const FileTransferFailure&) {
        return ignored();
    }
    const std::string base = incomingFilesFolder();
    UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& component : components) {
        if (!current) break;
        current = UniqueFd(
            ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const std::string folder = joinPath(base, join(components, "/"));
    if (!current || !isWritableDirectory(folder)) return ignored();
    return folder;
}

std::string FileTransferSessionController::incomingFilesFolder() const {
    return services_.incomingFilesFolder ? services_.incomingFilesFolder() : kavro::incomingFilesFolder();
}

void FileTransferSessionController::receiveOffer(const RemoteFileOffer& offer,
                                                 const std::optional<std::string>& targetDirectory,
                                                 const std::string& source) {
    const auto store = runtimeStore_.lock();
    if (!activeGeneration_ || !store || store->snapshot().generation != *activeGeneration_) return;
    const HTTPFileBeginPayload& payload = offer.beginPayload;
    if (activeTransferID_) {
        send(ClipboardMessageType::progress, offer.transferID, 0, 0, fileFailedFlags, fileReceiverBusyText);
        show(TransferState::error, "另一个文件传输正在进行", 0, 0);
        post("另一个文件传输正在进行");
        scheduleTransferUIReset();
        return;
    }
    ++runtimeResetSerial_;
    const std::string folder = targetDirectory ? *targetDirectory : incomingFilesFolder();
    auto token = std::make_shared<FileTransferCancellationToken>();
    activeTransferID_ = offer.transferID;
    activeCancellation_ = token;
    lastProgressSentUptime_ = 0;
    show(TransferState::preparing, payload.displayName.empty() ? receiveDefaultName : payload.displayName, 0,
         payload.totalBytes);
    logInfo("TRANSFER][RECV", "begin id=" + std::to_string(offer.transferID) + " source=" + source +
                                  " target=" + folder + " items=" + std::to_string(payload.itemCount) +
                                  " total=" + std::to_string(payload.totalBytes) +
                                  " url=" + payload.manifestURL);
    FileHTTPClient::DownloadContext context;
    context.localIPAddress = localIPAddress_;
    context.targetDirectory = folder;
    context.conflictPolicy = receivedConflictPolicy(
        payload.conflictPolicy,
        services_.localConflictPolicy ? std::optional(services_.localConflictPolicy()) : std::nullopt);
    context.cancellation = token;
    context.server = {peerIPAddress_, payload.httpPort};
    workerQueue_->post(
        [client = client_, offer, context, forwarder = workerForwarder_, generation = *activeGeneration_] {
            runFileDownload(client, offer, context, forwarder, generation);
        });
}

void FileTransferSessionController::runFileDownload(
    const std::shared_ptr<const FileHTTPClient>& client, const RemoteFileOffer& offer,
    const FileHTTPClient::DownloadContext& context,
    const std::shared_ptr<FileTransferWorkerForwarder>& forwarder, SessionGeneration generation) {
    const HTTPFileBeginPayload& payload = offer.beginPayload;
    try {
        // No more entries than the offer announced, nor than a sender ever builds, are read.
        if (payload.itemCount > FileManifestDocument::entryLimit) {
            throw FileTransferFailure::invalidManifest("item count " + std::to_string(payload.itemCount) +
                                                       " above limit " +
                                                       std::to_string(FileManifestDocument::entryLimit));
        }
        const FileManifestDocument manifest =
            client->fetchManifest(payload.manifestURL, context.localIPAddress, *context.cancellation,
                                  context.server, payload.itemCount);
        if (manifest.version != FileManifestDocument::currentVersion) {
            throw FileTransferFailure::invalidManifest("unsupported version " +
                                                       std::to_string(manifest.version));
        }
        if (manifest.items.size() != payload.itemCount) {
            throw FileTransferFailure::invalidManifest("item count " + std::to_string(manifest.items.size()) +
                                                       " != offer " + std::to_string(payload.itemCount));
        }
        std::vector<uint64_t> prefix{0};
        prefix.reserve(manifest.items.size() + 1);
        for (const auto& item : manifest.items) {
            const uint64_t size = item.isFolder() ? 0 : item.size;
            if (prefix.back() > UINT64_MAX - size)
                throw FileTransferFailure::invalidManifest("total size overflow");
            prefix.push_back(prefix.back() + size);
        }
        if (prefix.back() != payload.totalBytes) {
            throw FileTransferFailure::invalidManifest("total bytes " + std::to_string(prefix.back()) +
                                                       " != offer " + std::to_string(payload.totalBytes));
        }
        const auto report = [&](const std::string& path, uint64_t done, uint64_t expected, uint32_t index,
                                uint32_t count) {
            if (context.cancellation->isCancelled()) return false;
            const size_t slot = std::min<size_t>(index > 0 ? index - 1 : 0, prefix.size() - 1);
            const uint64_t overall = std::min(prefix[slot] + done, payload.totalBytes);
            FileDownloadProgress progress{offer.transferID,
                                          payload.displayName,
                                          payload.totalBytes,
                                          overall,
                                          path,
                                          done,
                                          expected,
                                          index,
                                          count};
            forwarder->post([progress, generation](FileTransferSessionController& self) {
                self.handleDownloadProgress(progress, generation);
            });
            return true;
        };
        const std::string folder = client->download(manifest, payload.manifestURL, context, report);
        forwarder->post([offer, folder, generation](FileTransferSessionController& self) {
            self.handleDownloadFinished(offer, folder, generation);
        });
    } catch (const FileTransferFailure& failure) {
        forwarder->post([offer, failure, generation](FileTransferSessionController& self) {
            self.handleDownloadFailed(offer, failure, generation);
        });
    } catch (const std::exception& error) {
        const auto failure = FileTransferFailure::downloadFailed(error.what());
        forwarder->post([offer, failure, generation](FileTransferSessionController& self) {
            self.handleDownloadFailed(offer, failure, generation);
        });
    }
}

void FileTransferSessionController::handleDownloadProgress(const FileDownloadProgress& progress,
                                                           SessionGeneration generation) {
    if (!isCurrent(generation) || activeTransferID_ != progress.transferID) return;
    show(TransferState::transferring,
         progress.currentPath.empty() ? progress.displayName : progress.currentPath, progress.completedBytes,
         progress.totalBytes);
    // The report of the last item's end always goes out; any other waits its turn,
    // also when the byte counts say nothing (an offer of folders and empty files).
    const bool last = progress.currentIndex >= progress.itemCount &&
                      progress.currentDoneBytes >= progress.currentTotalBytes;
    const double now = uptime();
    if (!last && now - lastProgressSentUptime_ < progressPacketIntervalSeconds) return;
    lastProgressSentUptime_ = now;
    send(ClipboardMessageType::progress, progress.transferID, progress.totalBytes, progress.completedBytes,
         fileProgressFlags,
         fileProgressText(progress.currentPath, progress.currentDoneBytes, progress.currentTotalBytes,
                          progress.currentIndex, progress.itemCount));
}

void FileTransferSessionController::handleDownloadFinished(const RemoteFileOffer& offer,
                                                           const std::string& folder,
                                                           SessionGeneration generation) {
    if (!isCurrent(generation) || activeTransferID_ != offer.transferID) return;
    const uint64_t total = offer.beginPayload.totalBytes;
    send(ClipboardMessageType::progress, offer.transferID, 0, 0, fileDoneFlags, fileDoneText(folder));
    clearActiveTransfer();
    show(TransferState::completed, "已保存到：" + folder, total, total);
    post("文件传输完成：" + folder);
    logInfo("TRANSFER][DONE", "id=" + std::to_string(offer.transferID) + " target=" + folder +
                                  " bytes=" + std::to_string(total));
    scheduleTransferUIReset();
}

void FileTransferSessionController::handleDownloadFailed(const RemoteFileOffer& offer,
                                                         const FileTransferFailure& failure,
                                                         SessionGeneration generation) {
    if (!isCurrent(generation) || activeTransferID_ != offer.transferID) return;
    const bool cancelled = failure.kind() == FileTransferFailure::Kind::cancelled ||
                           (activeCancellation_ && activeCancellation_->isCancelled());
    if (cancelled) {
        send(ClipboardMessageType::cancel, offer.transferID, 0, 0, 0, "");
        show(TransferState::cancelled, "传输已取消", 0, offer.beginPayload.totalBytes);
    } else {
        send(ClipboardMessageType::progress, offer.transferID, 0, 0, fileFailedFlags, failure.description());
        show(TransferState::error, failure.description(), 0, 0);
        post(failure.description());
    }
    clearActiveTransfer();
    logMessage("ERROR", "TRANSFER][FAIL",
               "id=" + std::to_string(offer.transferID) + " error=" + failure.description());
    scheduleTransferUIReset();
}

void FileTransferSessionController::cacheRemoteOffer(uint64_t transferID, const Bytes& payload) {
    try {
        const auto offer = HTTPFileBeginPayload::decode(ByteView(payload));
        if (transferID != 0 && transferID != offer.transferID) throw FileTransferFailure::invalidOffer();
        remoteOffer_ = RemoteFileOffer{offer.transferID, offer};
        logInfo("TRANSFER][REMOTE_OFFER", "cached id=" + std::to_string(offer.transferID) +
                                              " items=" + std::to_string(offer.itemCount) + " total=" +
                                              std::to_string(offer.totalBytes) + " url=" + offer.manifestURL);
    } catch (const std::exception& error) {
        remoteOffer_.reset();
        logMessage("ERROR", "TRANSFER][REMOTE_OFFER",
                   "invalid bytes=" + std::to_string(payload.size()) + " error=" + error.what());
    }
}

void FileTransferSessionController::clearRemoteOffer(const std::string& reason) {
    if (!remoteOffer_) return;
    remoteOffer_.reset();
    logInfo("TRANSFER][REMOTE_OFFER", "cleared reason=" + reason);
}

bool FileTransferSessionController::isLocalPasteboardEmpty() const {
    return services_.isLocalPasteboardEmpty ? services_.isLocalPasteboardEmpty() : true;
}

void FileTransferSessionController::pasteRemoteOffer(const std::string& source) {
    if (!remoteOffer_) return;
    const std::string id = std::to_string(remoteOffer_->transferID);
    if (!isLocalPasteboardEmpty()) {
        logInfo("TRANSFER][PASTE", "ignored local clipboard not empty source=" + source + " id=" + id);
        return;
    }
    if (role_ == SessionRole::controller && services_.isMainWindowKey && services_.isMainWindowKey()) {
        logInfo("TRANSFER][PASTE", "ignored while Kavro remote window owns keyboard source=" + source);
        return;
    }
    const RemoteFileOffer offer = *remoteOffer_;
    remoteOffer_.reset();
    receiveOffer(offer, std::nullopt, source);
}

void FileTransferSessionController::handleInjectedPaste() {
    if (!remoteOffer_) return;
    if (!isLocalPasteboardEmpty()) {
        logInfo("TRANSFER][PASTE", "ignored injected paste because local clipboard is not empty id=" +
                                       std::to_string(remoteOffer_->transferID));
        return;
    }
    const RemoteFileOffer offer = *remoteOffer_;
    remoteOffer_.reset();
    receiveOffer(offer, std::nullopt, "Windows injected Command+V");
}

void FileTransferSessionController::handleRemoteCancel(uint64_t transferID) {
    if (activeTransferID_ == transferID) {
        if (activeCancellation_) {
            activeCancellation_->cancel();
        } else {
            // A send the peer gave up on: nothing more will report it, so the next transfer may start.
            clearActiveTransfer();
        }
    }
    show(TransferState::cancelled, "远端取消传输", 0, 0);
    scheduleTransferUIReset();
}

void FileTransferSessionController::prepareOffer(const std::vector<std::string>& sources,
                                                 PreparedOfferCompletion completion) {
    const auto store = runtimeStore_.lock();
    if (!activeGeneration_ || !store || store->snapshot().generation != *activeGeneration_ ||
        sources.empty()) {
        completion({std::nullopt, FileTransferFailure::invalidOffer()});
        return;
    }
    const uint64_t transferID = nextTransferID_++;
    show(TransferState::preparing, lastPathComponent(sources.front()), 0, 0);
    offerPreparation_->prepare(
        localIPAddress_, peerIPAddress_, sources, transferID,
        [forwarder = workerForwarder_, generation = *activeGeneration_,
         completion = std::move(completion)](const PreparedFileOfferResult& result) {
            forwarder->post([result, generation, completion](FileTransferSessionController& self) {
                self.finishOfferPreparation(result, generation, completion);
            });
        });
}

void FileTransferSessionController::finishOfferPreparation(const PreparedFileOfferResult& result,
                                                           SessionGeneration generation,
                                                           const PreparedOfferCompletion& completion) {
    if (!isCurrent(generation)) return;
    if (result.failure) {
        show(TransferState::error, result.failure->description(), 0, 0);
        post(result.failure->description());
        scheduleTransferUIReset();
    } else {
        show(TransferState::idle, "等待传输", 0, 0);
    }
    completion(result);
}

void FileTransferSessionController::prepareClipboardOffer(const std::vector<std::string>& files,
                                                          OfferCompletion completion) {
    prepareOffer(files, [completion = std::move(completion)](const PreparedFileOfferResult& result) {
        completion(clipboardOfferResult(result));
    });
}

void FileTransferSessionController::noteOfferSent(const HTTPFileBeginPayload& payload,
                                                  const std::string& source) {
    ++runtimeResetSerial_;
    activeTransferID_ = payload.transferID;
    activeCancellation_.reset();
    lastProgressSentUptime_ = 0;
    lastLocalSendProgressUptime_ = 0;
    lastLocalSendProgressBucket_ = -1;
    show(TransferState::transferring, payload.displayName.empty() ? sendDefaultName : payload.displayName, 0,
         payload.totalBytes);
    logInfo("TRANSFER][SEND", "begin id=" + std::to_string(payload.transferID) + " source=" + source +
                                  " items=" + std::to_string(payload.itemCount) +
                                  " total=" + std::to_string(payload.totalBytes));
}

void FileTransferSessionController::handleRemoteProgress(const ClipboardPacket& packet) {
    const auto& header = packet.header;
    if (header.transferID == 0) return;
    const auto store = runtimeStore_.lock();
    const TransferSnapshot current = store ? store->snapshot().transfer : TransferSnapshot{};
    const std::string_view payload(reinterpret_cast<const char*>(packet.payload.data()),
                                   packet.payload.size());
    const std::string id = std::to_string(header.transferID);
    switch (header.flags) {
        case fileFailedFlags: {
            const std::string text =
                isValidUTF8(payload) ? std::string(payload) : "Remote file transfer failed";
            if (activeTransferID_ == header.transferID) clearActiveTransfer();
            show(TransferState::error, text, 0, 0);
            post(text);
            scheduleTransferUIReset();
            return;
        }
        case fileProgressFlags: {
            activeTransferID_ = header.transferID;
            const auto values = parseKeyValueLines(payload);
            const auto path = values.find(fileProgressPathKey);
            const std::string name = path == values.end()   ? sendDefaultName
                                     : path->second.empty() ? current.displayName
                                                            : path->second;
            const uint64_t total = header.totalSize != 0 ? header.totalSize : current.totalBytes;
            const uint64_t done = std::max(current.completedBytes, std::min(header.offset, total));
            show(TransferState::transferring, name, done, total);
            logDebug("TRANSFER][SEND_PROGRESS", "id=" + id + " done=" + std::to_string(header.offset) +
                                                    " total=" + std::to_string(total) + " path=" + name);
            return;
        }
        default: {
            // Every report but progress and failure ends the send, as done does.
            const auto values = parseKeyValueLines(payload);
            const auto folder = values.find(fileDoneFolderKey);
            const std::string text =
                folder == values.end() ? "文件传输完成" : "远端已保存到：" + folder->second;
            if (activeTransferID_ == header.transferID) clearActiveTransfer();
            uint64_t total = std::max(header.totalSize, current.totalBytes);
            if (total == 0) total = 1;
            show(TransferState::completed, text, total, total);
            logInfo("TRANSFER][SEND_DONE",
                    "id=" + id + " total=" + std::to_string(total) +
                        " target=" + (folder == values.end() ? std::string("-") : folder->second) +
                        (header.flags == fileDoneFlags ? "" : " flags=" + std::to_string(header.flags)));
            post(text);
            scheduleTransferUIReset();
            return;
        }
    }
}

void FileTransferSessionController::handleLocalSendProgress(const FileHTTPServerSendProgress& progress) {
    if (activeTransferID_ != progress.transferID || progress.totalBytes == 0) return;
    const double now = uptime();
    if (progress.completedBytes < progress.totalBytes &&
        now - lastLocalSendProgressUptime_ < localSendProgressIntervalSeconds) {
        return;
    }
    lastLocalSendProgressUptime_ = now;
    const auto store = runtimeStore_.lock();
    const TransferSnapshot current = store ? store->snapshot().transfer : TransferSnapshot{};
    const uint64_t done =
        std::max(current.completedBytes, std::min(progress.completedBytes, progress.totalBytes));
    show(TransferState::transferring,
         progress.displayName.empty() ? current.displayName : progress.displayName, done,
         progress.totalBytes);
    const auto percent = static_cast<int64_t>(
        std::floor(static_cast<double>(done) * 100.0 / static_cast<double>(progress.totalBytes)));
    const int bucket = static_cast<int>(std::clamp<int64_t>(percent / 25, 0, 4));
    if (progress.completedBytes < progress.totalBytes && bucket == lastLocalSendProgressBucket_) return;
    lastLocalSendProgressBucket_ = bucket;
    logInfo("TRANSFER][SEND_HTTP_PROGRESS",
            "id=" + std::to_string(progress.transferID) + " percent=" + std::to_string(percent) +
                " done=" + std::to_string(done) + " total=" + std::to_string(progress.totalBytes) +
                " path=" + progress.displayName);
}

void FileTransferSessionController::cancelActiveTransfer() {
    if (!activeTransferID_) return;
    const uint64_t id = *activeTransferID_;
    send(ClipboardMessageType::cancel, id, 0, 0, 0, "");
    show(TransferState::cancelled, "传输已取消", 0, 0);
    logMessage("WARN", "TRANSFER][CANCEL", "local cancel id=" + std::to_string(id));
    if (activeCancellation_) {
        // The download ends through its failure path, which clears it.
        activeCancellation_->cancel();
    } else {
        // A send: no report of the peer's is waited for, so the next transfer may start.
        clearActiveTransfer();
    }
    scheduleTransferUIReset();
}

void FileTransferSessionController::scheduleTransferUIReset() {
    const uint64_t serial = ++runtimeResetSerial_;
    const auto store = runtimeStore_.lock();
    const TransferState state = store ? store->snapshot().transfer.state : TransferState::idle;
    logInfo("TRANSFER][UI_RESET",
            "scheduled serial=" + std::to_string(serial) + " state=" + rawString(state) + " delay_ms=2500");
    std::weak_ptr<FileTransferSessionController> weak = weak_from_this();
    mainExecutor().postAfter(resetDelaySeconds, [weak, serial, state] {
        const auto self = weak.lock();
        if (!self || self->runtimeResetSerial_ != serial) return;
        const auto store = self->runtimeStore_.lock();
        if (!store || store->snapshot().transfer.state != state) return;
        self->show(TransferState::idle, idleText, 0, 0);
        logInfo("TRANSFER][UI_RESET",
                "fired serial=" + std::to_string(serial) + " previous=" + rawString(state));
    });
}

}  // namespace kavro
