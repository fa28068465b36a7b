// What the drag-and-drop controller shares with the collaborators it owns:
// the runtime store, the file transfer, the virtual-screen bridge, the packet
// sender, the platform pieces and the session being served, with the checks,
// sends and local drag state every one of them uses. The controller sets the
// session on start and clears it on stop; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Bytes.h"
#include "model/ClipboardMessageType.h"
#include "model/SessionState.h"
#include "model/StateEnums.h"
#include "model/VirtualScreenFileDragBridge.h"
#include "platform/DragCapturePanel.h"
#include "platform/DragEventTap.h"
#include "runtime/RuntimeStore.h"
#include "transfer/clipboard/ClipboardFileTransfer.h"
#include "transfer/dragdrop/DragDropFileTransfer.h"

namespace kavro {

using platform::DragScreenPoint;

// The platform pieces; each may be left empty (no tap: the monitor fails to start; no panel: nothing is
// caught).
struct DragDropServices {
    std::function<std::unique_ptr<platform::DragEventTap>()> makeEventTap;
    std::function<std::shared_ptr<platform::DragCapturePanel>()> makeCapturePanel;
    // Whether a local path names a folder (default: the file system, following links).
    std::function<bool(const std::string& path)> isDirectory;
};

// A file URL's local path for logs and the local drag state; the URL itself when it names none.
std::string pathOf(const std::string& url);

class DragDropSessionContext {
  public:
    DragDropSessionContext(std::weak_ptr<RuntimeStore> runtimeStore,
                           std::shared_ptr<VirtualScreenFileDragBridge> bridge, DragDropServices services);

    std::weak_ptr<RuntimeStore> runtimeStore;
    std::shared_ptr<DragDropFileTransfer> fileTransfer;
    std::shared_ptr<VirtualScreenFileDragBridge> bridge;
    ClipboardPacketSender packetSender;
    DragDropServices services;
    std::optional<SessionGeneration> activeGeneration;
    SessionRole role = SessionRole::none;

    bool isController() const { return role == SessionRole::controller; }
    bool isControlled() const { return role == SessionRole::controlled; }
    // The session is live while the store still carries the generation this controller serves.
    bool isLive() const;
    bool isLive(SessionGeneration generation) const;
    double uptime() const;
    void postMessage(const std::string& text) const;
    void send(ClipboardMessageType type, uint64_t transferID, uint64_t totalSize, Bytes payload) const;
    // Records the offer with the file transfer (named by `source`) and sends its HTTP begin.
    void sendHTTPFileBegin(const PreparedFileOffer& offer, const std::string& source) const;
    bool hasFolder(const std::vector<std::string>& urls) const;

    void publishLocalDragState(LocalDragPhase phase, const std::vector<std::string>& urls,
                               std::optional<uint64_t> totalBytes, const std::string& source,
                               const std::string& reason) const;
    void resetLocalDragState(const std::string& reason) const;
};

}  // namespace kavro
