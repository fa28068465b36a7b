// The desktop-wide pointer as a Wayland window sees it: a Wayland client is
// told nothing of the pointer and keys outside its own windows, so this one
// answers from what the application's windows last received (the pointer,
// also while a button held over one of them carries it outside, the buttons
// and the modifiers), and its left-up monitors fire for left releases those
// windows receive, on the UI thread. Made and destroyed on the UI thread of a
// running QGuiApplication; queries from any thread.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/GlobalPointer.h"

namespace kavro::platform {

class QtWindowGlobalPointer final : public QObject,
                                    public GlobalPointer,
                                    public std::enable_shared_from_this<QtWindowGlobalPointer> {
  public:
    static std::shared_ptr<QtWindowGlobalPointer> create();
    ~QtWindowGlobalPointer() override;

    Point location() override;
    uint32_t pressedMouseButtons() override;
    uint64_t modifierFlags() override;
    std::unique_ptr<GlobalMonitorToken> addLeftMouseUpMonitor(std::function<void()> handler) override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QtWindowGlobalPointer();
    void removeMonitor(uint64_t id);
    void notifyLeftUp();

    std::mutex mutex_;
    Point location_;
    std::atomic<uint32_t> buttons_{0};
    std::atomic<uint64_t> modifiers_{0};
    std::mutex monitorLock_;
    std::map<uint64_t, std::function<void()>> monitors_;
    uint64_t nextMonitorID_ = 1;
};

}  // namespace kavro::platform
