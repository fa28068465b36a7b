// Offers of local files for the peer, built for the file-transfer controller
// that owns this: on the worker queue the file server is started for the
// session's addresses when it is not running, the manifest of the sources is
// installed under the transfer id, and the offer's begin payload is filled
// from them. Any failure becomes the result's failure. Thread-safe; the
// result is handed over on the worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "transfer/clipboard/ClipboardFileTransfer.h"
#include "transfer/files/FileHTTPServerService.h"
#include "transfer/files/FileTransferModel.h"
#include "wire/FileOfferPayload.h"

namespace kavro {

struct PreparedFileOffer {
    uint64_t transferID = 0;
    HTTPFileBeginPayload payload;
    std::vector<std::string> sources;
    bool operator==(const PreparedFileOffer&) const = default;
};

// Exactly one of the two.
struct PreparedFileOfferResult {
    std::optional<PreparedFileOffer> offer;
    std::optional<FileTransferFailure> failure;
};

// The clipboard's view of an offer: its id, its text and its files, or the failure's description.
PreparedClipboardOfferResult clipboardOfferResult(const PreparedFileOfferResult& result);

class FileOfferPreparation {
  public:
    using WorkerCompletion = std::function<void(const PreparedFileOfferResult&)>;

    FileOfferPreparation(std::shared_ptr<Executor> workerQueue, std::shared_ptr<FileHTTPServerService> server)
        : workerQueue_(std::move(workerQueue)), server_(std::move(server)) {}

    // Queues the preparation; the completion runs on the worker queue.
    void prepare(const std::string& localIPAddress, const std::string& peerIPAddress,
                 const std::vector<std::string>& sources, uint64_t transferID,
                 WorkerCompletion completion) const;

    // The offer of these sources (worker queue).
    static PreparedFileOfferResult build(FileHTTPServerService& server, const std::string& localIPAddress,
                                         const std::string& peerIPAddress,
                                         const std::vector<std::string>& sources, uint64_t transferID);

  private:
    std::shared_ptr<Executor> workerQueue_;
    std::shared_ptr<FileHTTPServerService> server_;
};

}  // namespace kavro
