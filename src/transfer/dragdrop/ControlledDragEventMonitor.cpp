#include "transfer/dragdrop/ControlledDragEventMonitor.h"

#include <string>

#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* tag = "DRAG][EVENT_TAP";

}  // namespace

ControlledDragEventMonitor::ControlledDragEventMonitor(std::unique_ptr<platform::DragEventTap> tap,
                                                       Handler handler)
    : tap_(std::move(tap)), handler_(std::move(handler)) {}

ControlledDragEventMonitor::~ControlledDragEventMonitor() {
    stop();
}

bool ControlledDragEventMonitor::start() {
    if (running_) return true;
    if (!tap_) {
        logMessage("ERROR", tag, "create failed; Accessibility/Input Monitoring permission may be missing");
        return false;
    }
    using Kind = platform::InjectedDragGestureEvent::Kind;
    const bool ok =
        tap_->start([handler = handler_](const platform::InjectedDragGestureEvent& event, bool injected) {
            const char* origin = injected ? "remote-injected" : "local-physical";
            if (event.kind == Kind::leftUp)
                logInfo(tag, "left-up point=" + platform::pointText(event.point) + " origin=" + origin);
            if (event.kind == Kind::leftDown) {
                logInfo(tag, "left-down point=" + platform::pointText(event.point) + " origin=" + origin);
            }
            if (handler) handler(event, injected);
        });
    if (!ok) {
        logMessage("ERROR", tag, "create failed; Accessibility/Input Monitoring permission may be missing");
        tap_->stop();
        return false;
    }
    running_ = true;
    logInfo(tag, "started source=x11-global-left-button");
    return true;
}

void ControlledDragEventMonitor::stop() {
    if (!tap_) return;
    tap_->stop();
    if (running_) logInfo(tag, "stopped");
    running_ = false;
}

}  // namespace kavro
