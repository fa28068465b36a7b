// The virtual-screen file drag on the controller: a local file drag caught by
// the source watcher crosses the screen edge, may come back, and when it is
// released on the remote screen its files go out as an HTTP offer 0.26 s
// later. Works on the watcher's gesture; every release reports its outcome to
// the virtual screen exactly once. Owned by the drag-and-drop controller;
// main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transfer/dragdrop/ControlledDragSource.h"
#include "transfer/dragdrop/DragDropSessionContext.h"

namespace kavro {

class VirtualScreenDragOffer : public std::enable_shared_from_this<VirtualScreenDragOffer> {
  public:
    static constexpr double virtualScreenOfferSeconds = 0.26;

    VirtualScreenDragOffer(std::shared_ptr<DragDropSessionContext> context,
                           std::shared_ptr<ControlledDragSource> source)
        : context_(std::move(context)), source_(std::move(source)) {}

    void handleVirtualScreenEntered(DragScreenPoint localPoint, DragScreenPoint remotePoint);
    void handleVirtualScreenReturned(const std::string& reason);
    // fileOfferFinished runs exactly once with the outcome.
    void handleVirtualScreenRemoteRelease(DragScreenPoint remotePoint,
                                          std::function<void(bool)> fileOfferFinished);

  private:
    void startVirtualScreenOffer(uint64_t sequence, SessionGeneration generation,
                                 std::vector<std::string> urls, std::function<void(bool)> fileOfferFinished);
    void finishVirtualScreenOffer(const PreparedFileOfferResult& result, uint64_t sequence,
                                  SessionGeneration generation,
                                  const std::function<void(bool)>& fileOfferFinished);

    std::shared_ptr<DragDropSessionContext> context_;
    std::shared_ptr<ControlledDragSource> source_;
};

}  // namespace kavro
