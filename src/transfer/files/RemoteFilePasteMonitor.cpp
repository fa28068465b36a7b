#include "transfer/files/RemoteFilePasteMonitor.h"

namespace kavro {

std::shared_ptr<RemoteFilePasteMonitor> RemoteFilePasteMonitor::create(
    std::shared_ptr<platform::KeyDownMonitor> keyMonitor, const Clock& clock) {
    return std::shared_ptr<RemoteFilePasteMonitor>(new RemoteFilePasteMonitor(std::move(keyMonitor), clock));
}

RemoteFilePasteMonitor::RemoteFilePasteMonitor(std::shared_ptr<platform::KeyDownMonitor> keyMonitor,
                                               const Clock& clock)
    : keyMonitor_(std::move(keyMonitor)), clock_(clock) {}

RemoteFilePasteMonitor::~RemoteFilePasteMonitor() {
    stop();
}

void RemoteFilePasteMonitor::start() {
    stop();
    std::weak_ptr<RemoteFilePasteMonitor> weak = weak_from_this();
    keyMonitor_->start([weak](const platform::KeyDownEvent& event) {
        if (auto self = weak.lock()) self->handleKeyDown(event);
    });
    started_ = true;
}

void RemoteFilePasteMonitor::stop() {
    if (!started_) return;
    keyMonitor_->stop();
    started_ = false;
}

void RemoteFilePasteMonitor::handleKeyDown(const platform::KeyDownEvent& event) {
    if (event.keyCode != pasteKeyCode || (event.modifierFlags & platform::KeyDownEvent::control) == 0) return;
    const double now = clock_.uptime();
    if (now - lastTriggerUptime_ <= minimumIntervalSeconds) return;
    lastTriggerUptime_ = now;
    if (onPaste) onPaste();
}

}  // namespace kavro
