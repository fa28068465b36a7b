// Notices the paste key, Control+V, typed anywhere on this desktop (in this
// application or any other) and calls one handler, at most once per 0.25 s;
// it only observes and never takes the key from the focused window. Owned by
// the file-transfer controller, which starts it with a session that has link
// addresses on both sides and stops it with the session. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "base/Clock.h"
#include "platform/KeyDownMonitor.h"

namespace kavro {

class RemoteFilePasteMonitor : public std::enable_shared_from_this<RemoteFilePasteMonitor> {
  public:
    // The V key's position (Linux input event code).
    static constexpr uint32_t pasteKeyCode = 47;
    static constexpr double minimumIntervalSeconds = 0.25;

    static std::shared_ptr<RemoteFilePasteMonitor> create(
        std::shared_ptr<platform::KeyDownMonitor> keyMonitor, const Clock& clock = systemClock());
    ~RemoteFilePasteMonitor();
    RemoteFilePasteMonitor(const RemoteFilePasteMonitor&) = delete;
    RemoteFilePasteMonitor& operator=(const RemoteFilePasteMonitor&) = delete;

    // Starting twice leaves one observation; stopping a stopped monitor does nothing.
    void start();
    void stop();
    bool isStarted() const { return started_; }
    void handleKeyDown(const platform::KeyDownEvent& event);

    // Set by the owner; setting it again replaces it.
    std::function<void()> onPaste;

  private:
    RemoteFilePasteMonitor(std::shared_ptr<platform::KeyDownMonitor> keyMonitor, const Clock& clock);

    std::shared_ptr<platform::KeyDownMonitor> keyMonitor_;
    const Clock& clock_;
    bool started_ = false;
    double lastTriggerUptime_ = 0;
};

}  // namespace kavro
