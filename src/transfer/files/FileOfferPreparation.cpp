// Offer preparation: the manifest is built and installed on the worker queue.
#include "transfer/files/FileOfferPreparation.h"

#include "runtime/Logger.h"
#include "transfer/files/TransferManifestBuilder.h"

namespace kavro {

PreparedClipboardOfferResult clipboardOfferResult(const PreparedFileOfferResult& result) {
    PreparedClipboardOfferResult answer;
    if (result.offer) {
        answer.offer = PreparedClipboardOffer{result.offer->transferID, result.offer->payload.encodedText(),
                                              result.offer->sources};
    } else if (result.failure) {
        answer.failure = result.failure->description();
    }
    return answer;
}

void FileOfferPreparation::prepare(const std::string& localIPAddress, const std::string& peerIPAddress,
                                   const std::vector<std::string>& sources, uint64_t transferID,
                                   WorkerCompletion completion) const {
    workerQueue_->post([server = server_, local = localIPAddress, peer = peerIPAddress, sources, transferID,
                        completion = std::move(completion)] {
        completion(build(*server, local, peer, sources, transferID));
    });
}

PreparedFileOfferResult FileOfferPreparation::build(FileHTTPServerService& server,
                                                    const std::string& localIPAddress,
                                                    const std::string& peerIPAddress,
                                                    const std::vector<std::string>& sources,
                                                    uint64_t transferID) {
    PreparedFileOfferResult result;
    try {
        if (!server.isRunning()) server.start(localIPAddress, peerIPAddress);
        const BuiltTransferManifest built = buildTransferManifest(sources);
        server.installManifest(built, transferID);
        const auto manifestURL = server.manifestURL(transferID);
        if (!manifestURL) throw FileTransferFailure::serverUnavailable("manifest URL unavailable");
        PreparedFileOffer offer;
        offer.transferID = transferID;
        offer.payload.transferID = transferID;
        offer.payload.direction = FileTransferDirection::localToRemote;
        offer.payload.totalBytes = built.totalBytes;
        offer.payload.itemCount = static_cast<uint32_t>(built.document.items.size());
        offer.payload.httpPort = server.port();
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
    return result;
}

}  // namespace kavro
