// The session checks, sends and local drag state shared by the drag-and-drop
// collaborators.
#include "transfer/dragdrop/DragDropSessionContext.h"

#include <filesystem>

#include "base/Executor.h"
#include "base/Text.h"
#include "model/EnumTraits.h"
#include "runtime/Logger.h"
#include "transfer/files/FileURL.h"

namespace kavro {

std::string pathOf(const std::string& url) {
    return localPath(url).value_or(url);
}

DragDropSessionContext::DragDropSessionContext(std::weak_ptr<RuntimeStore> runtimeStore,
                                               std::shared_ptr<VirtualScreenFileDragBridge> bridge,
                                               DragDropServices services)
    : runtimeStore(std::move(runtimeStore)),
      bridge(bridge ? std::move(bridge) : std::make_shared<VirtualScreenFileDragBridge>()),
      services(std::move(services)) {
    if (!this->services.isDirectory) {
        this->services.isDirectory = [](const std::string& path) {
            std::error_code error;
            return std::filesystem::is_directory(path, error);
        };
    }
}

bool DragDropSessionContext::isLive() const {
    return activeGeneration && isLive(*activeGeneration);
}

bool DragDropSessionContext::isLive(SessionGeneration generation) const {
    const auto store = runtimeStore.lock();
    return activeGeneration && *activeGeneration == generation && store &&
           store->snapshot().generation == generation;
}

double DragDropSessionContext::uptime() const {
    return mainExecutor().clock().uptime();
}

void DragDropSessionContext::postMessage(const std::string& text) const {
    if (auto store = runtimeStore.lock()) store->apply(RuntimeUpdate::message(text));
}

void DragDropSessionContext::send(ClipboardMessageType type, uint64_t transferID, uint64_t totalSize,
                                  Bytes payload) const {
    if (packetSender) packetSender(type, transferID, totalSize, 0, 0, std::move(payload));
}

void DragDropSessionContext::sendHTTPFileBegin(const PreparedFileOffer& offer,
                                               const std::string& source) const {
    if (fileTransfer) fileTransfer->noteOfferSent(offer.payload, source);
    const std::string text = offer.payload.encodedText();
    if (packetSender) {
        send(ClipboardMessageType::httpFileBegin, offer.transferID, offer.payload.totalBytes,
             Bytes(text.begin(), text.end()));
    }
}

bool DragDropSessionContext::hasFolder(const std::vector<std::string>& urls) const {
    for (const auto& url : urls) {
        const auto path = localPath(url);
        if (path && services.isDirectory(*path)) return true;
    }
    return false;
}

void DragDropSessionContext::resetLocalDragState(const std::string& reason) const {
    const auto store = runtimeStore.lock();
    if (!store) return;
    const LocalDragSnapshot previous = store->snapshot().localDrag;
    if (previous == LocalDragSnapshot::idle()) return;
    store->mutate([](RuntimeSnapshot& snapshot) { snapshot.localDrag = LocalDragSnapshot::idle(); });
    logInfo("DRAG][LOCAL_STATE", "phase=idle active=0 previous=" + rawString(previous.phase) +
                                     " count=" + std::to_string(previous.fileCount) + " reason=" + reason);
}

void DragDropSessionContext::publishLocalDragState(LocalDragPhase phase, const std::vector<std::string>& urls,
                                                   std::optional<uint64_t> totalBytes,
                                                   const std::string& source,
                                                   const std::string& reason) const {
    if (role != SessionRole::controller && role != SessionRole::controlled) return;
    LocalDragSnapshot state;
    state.active = phase != LocalDragPhase::idle;
    state.preparing = phase == LocalDragPhase::scanning || phase == LocalDragPhase::threshold ||
                      phase == LocalDragPhase::preparing;
    state.phase = phase;
    state.fileCount = int64_t(urls.size());
    state.totalBytes = totalBytes.value_or(0);
    state.hasFolder = hasFolder(urls);
    for (const auto& url : urls) state.paths.push_back(pathOf(url));
    state.source = source;
    if (auto store = runtimeStore.lock()) {
        store->mutate([&state](RuntimeSnapshot& snapshot) { snapshot.localDrag = state; });
    }
    logInfo("DRAG][LOCAL_STATE",
            "phase=" + rawString(phase) + " active=" + flagText(state.active) +
                " count=" + std::to_string(state.fileCount) + " bytes=" + std::to_string(state.totalBytes) +
                " folder=" + flagText(state.hasFolder) + " reason=" + reason +
                " first=" + (state.paths.empty() ? "-" : state.paths.front()) + " source=" + source);
}

}  // namespace kavro
