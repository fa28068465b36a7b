// What drag and drop asks of the file transfer: prepare an offer of local
// files, note an offer as sent, take the peer's offer into a folder, and the
// folder received files go to. FileTransferSessionController answers it
// (makeDragDropFileTransfer); tests give a stand-in. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Bytes.h"
#include "transfer/files/FileTransferSessionController.h"

namespace kavro {

class DragDropFileTransfer {
  public:
    virtual ~DragDropFileTransfer() = default;
    // False once the file transfer controller is gone.
    virtual bool isAvailable() const = 0;
    // The completion runs on the main thread once, or never when the session changed meanwhile.
    virtual void prepareOffer(const std::vector<std::string>& fileURLs,
                              std::function<void(const PreparedFileOfferResult&)> completion) = 0;
    virtual void noteOfferSent(const HTTPFileBeginPayload& payload, const std::string& source) = 0;
    virtual void handleHTTPFileBegin(const Bytes& payload, const std::string& targetDirectory,
                                     const std::string& source) = 0;
    virtual std::string incomingFilesFolder() = 0;
};

// Holds the controller weakly; without it nothing is prepared or received.
std::shared_ptr<DragDropFileTransfer> makeDragDropFileTransfer(
    std::weak_ptr<FileTransferSessionController> controller);

}  // namespace kavro
