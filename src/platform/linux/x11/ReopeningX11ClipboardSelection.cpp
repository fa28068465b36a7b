#include "platform/linux/x11/ReopeningX11ClipboardSelection.h"

#include <pthread.h>

#include <mutex>
#include <thread>

namespace kavro::platform {

using Clock = std::chrono::steady_clock;

// What the opening thread and the callers share; the thread holds it weakly.
struct ReopeningX11ClipboardSelection::Shared {
    std::mutex mutex;
    std::shared_ptr<X11ClipboardSelection> selection;
    // The changes counted by the selections before the current one.
    int64_t base = 0;
    bool opening = false;
    Clock::time_point lastAttempt;
    std::string failure;
};

ReopeningX11ClipboardSelection::ReopeningX11ClipboardSelection(std::chrono::milliseconds interval)
    : interval_(interval), shared_(std::make_shared<Shared>()) {
    shared_->selection = X11ClipboardSelection::open(shared_->failure);
    shared_->lastAttempt = Clock::now();
}

std::shared_ptr<X11ClipboardSelection> ReopeningX11ClipboardSelection::live() {
    return live(nullptr);
}

int64_t ReopeningX11ClipboardSelection::changeCount() {
    int64_t base = 0;
    const auto selection = live(&base);
    return base + (selection ? selection->changeCount() : 0);
}

std::string ReopeningX11ClipboardSelection::unavailableReason() {
    if (live()) return {};
    std::lock_guard lock(shared_->mutex);
    return shared_->failure;
}

std::shared_ptr<X11ClipboardSelection> ReopeningX11ClipboardSelection::live(int64_t* base) {
    std::shared_ptr<X11ClipboardSelection> broken;  // closed after the lock is released
    std::lock_guard lock(shared_->mutex);
    Shared& shared = *shared_;
    if (shared.selection && shared.selection->isBroken()) {
        shared.base += shared.selection->changeCount();
        broken = std::move(shared.selection);
        shared.selection.reset();
        shared.failure = "the X server went away";
    }
    if (!shared.selection && !shared.opening && Clock::now() - shared.lastAttempt >= interval_) {
        shared.opening = true;
        // Detached: an opening may wait long for a server that is starting, and must not hold up
        // the owner's end.
        std::thread([weak = std::weak_ptr<Shared>(shared_)] {
            pthread_setname_np(pthread_self(), "kavro.x11.reopen");
            std::string error;
            std::shared_ptr<X11ClipboardSelection> opened = X11ClipboardSelection::open(error);
            auto shared = weak.lock();
            if (!shared) return;
            std::lock_guard lock(shared->mutex);
            // Content offered before the new selection was watching (the desktop passes its
            // clipboard on to a server it has just started) is a change not seen yet.
            if (opened && opened->hadOwnerAtOpen()) shared->base += 1;
            shared->selection = std::move(opened);
            shared->opening = false;
            shared->lastAttempt = Clock::now();
            if (!shared->selection) shared->failure = error;
        }).detach();
    }
    if (base) *base = shared.base;
    return shared.selection;
}

}  // namespace kavro::platform
