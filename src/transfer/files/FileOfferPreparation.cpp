// Offer preparation of FileTransferSessionController: the manifest is built
// and installed on the worker queue; the result returns on the main thread.
#include "base/FileSystem.h"
#include "runtime/Logger.h"
#include "transfer/files/FileTransferSessionController.h"

namespace kavro {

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
    workerQueue_->post([server = server_, local = localIPAddress_, peer = peerIPAddress_, sources, transferID,
                        forwarder = workerForwarder_, generation = *activeGeneration_,
                        completion = std::move(completion)] {
        prepareFileOfferOnWorker(server, local, peer, sources, transferID, forwarder, generation, completion);
    });
}

void FileTransferSessionController::prepareFileOfferOnWorker(
    const std::shared_ptr<FileHTTPServerService>& server, const std::string& localIPAddress,
    const std::string& peerIPAddress, const std::vector<std::string>& sources, uint64_t transferID,
    const std::shared_ptr<FileTransferWorkerForwarder>& forwarder, SessionGeneration generation,
    const PreparedOfferCompletion& completion) {
    PreparedFileOfferResult result;
    try {
        if (!server->isRunning()) server->start(localIPAddress, peerIPAddress);
        const BuiltTransferManifest built = buildTransferManifest(sources);
        server->installManifest(built, transferID);
        const auto manifestURL = server->manifestURL(transferID);
        if (!manifestURL) throw FileTransferFailure::serverUnavailable("manifest URL unavailable");
        PreparedFileOffer offer;
        offer.transferID = transferID;
        offer.payload.transferID = transferID;
        offer.payload.direction = FileTransferDirection::localToRemote;
        offer.payload.totalBytes = built.totalBytes;
        offer.payload.itemCount = static_cast<uint32_t>(built.document.items.size());
        offer.payload.httpPort = server->port();
        offer.payload.displayName = built.displayName;
        offer.payload.manifestURL = *manifestURL;
        offer.payload.conflictPolicy = FileConflictPolicy::rename;
        offer.sources = sources;
        result.offer = std::move(offer);
    } catch (const std::exception& error) {
        logMessage("ERROR", "TRANSFER][OFFER",
                   "prepare failed id=" + std::to_string(transferID) + " error=" + error.what());
        const auto* failure = dynamic_cast<const FileTransferFailure*>(&error);
        result.failure = failure ? *failure : FileTransferFailure::manifestBuildFailed(error.what());
    }
    forwarder->post([result, generation, completion](FileTransferSessionController& self) {
        self.finishOfferPreparation(result, generation, completion);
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

}  // namespace kavro

namespace kavro {

void FileTransferSessionController::prepareClipboardOffer(const std::vector<std::string>& files,
                                                          OfferCompletion completion) {
    prepareOffer(files, [completion = std::move(completion)](const PreparedFileOfferResult& result) {
        PreparedClipboardOfferResult answer;
        if (result.offer) {
            answer.offer = PreparedClipboardOffer{result.offer->transferID,
                                                  result.offer->payload.encodedText(), result.offer->sources};
        } else if (result.failure) {
            answer.failure = result.failure->description();
        }
        completion(answer);
    });
}

}  // namespace kavro
