#include "usb_service/root/RecentConsoleSession.h"

#include "base/Clock.h"

namespace kavro {

RecentConsoleSession::RecentConsoleSession(std::shared_ptr<const platform::ConsoleSessionSource> source,
                                           const Clock& clock, double maximumAgeSeconds)
    : source_(std::move(source)), clock_(clock), maximumAgeSeconds_(maximumAgeSeconds) {}

std::optional<platform::ConsoleSession> RecentConsoleSession::activeSession() {
    std::lock_guard lock(mutex_);
    const double now = clock_.uptime();
    // A clock that went back counts as old.
    if (!lookedAt_ || now < *lookedAt_ || now - *lookedAt_ >= maximumAgeSeconds_) {
        session_ = source_->activeSession();
        lookedAt_ = now;
    }
    return session_;
}

}  // namespace kavro
