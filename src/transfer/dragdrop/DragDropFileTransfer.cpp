#include "transfer/dragdrop/DragDropFileTransfer.h"

#include "transfer/files/ReceivedFileDestination.h"

namespace kavro {

namespace {

class FileTransferForDragDrop final : public DragDropFileTransfer {
  public:
    explicit FileTransferForDragDrop(std::weak_ptr<FileTransferSessionController> controller)
        : controller_(std::move(controller)) {}

    bool isAvailable() const override { return !controller_.expired(); }
    void prepareOffer(const std::vector<std::string>& fileURLs,
                      std::function<void(const PreparedFileOfferResult&)> completion) override {
        if (auto controller = controller_.lock()) controller->prepareOffer(fileURLs, std::move(completion));
    }
    void noteOfferSent(const HTTPFileBeginPayload& payload, const std::string& source) override {
        if (auto controller = controller_.lock()) controller->noteOfferSent(payload, source);
    }
    void handleHTTPFileBegin(const Bytes& payload, const std::string& targetDirectory,
                             const std::string& source) override {
        if (auto controller = controller_.lock())
            controller->handleHTTPFileBegin(payload, targetDirectory, source);
    }
    std::string incomingFilesFolder() override {
        if (auto controller = controller_.lock()) return controller->incomingFilesFolder();
        return kavro::incomingFilesFolder();
    }

  private:
    std::weak_ptr<FileTransferSessionController> controller_;
};

}  // namespace

std::shared_ptr<DragDropFileTransfer> makeDragDropFileTransfer(
    std::weak_ptr<FileTransferSessionController> controller) {
    return std::make_shared<FileTransferForDragDrop>(std::move(controller));
}

}  // namespace kavro
