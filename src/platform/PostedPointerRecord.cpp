#include "platform/PostedPointerRecord.h"

namespace kavro::platform {

void PostedPointerRecord::forgetOld(double now) {
    while (!entries_.empty() && now - entries_.front().uptime > windowSeconds) entries_.pop_front();
}

void PostedPointerRecord::notePosted(Kind kind, int button, std::optional<Position> position) {
    const double now = clock_.uptime();
    std::lock_guard guard(lock_);
    forgetOld(now);
    if (entries_.size() >= capacity) entries_.pop_front();
    entries_.push_back({kind, kind == Kind::motion ? 0 : button, position, now});
}

bool PostedPointerRecord::matchObserved(Kind kind, int button, Position pointer) {
    const double now = clock_.uptime();
    std::lock_guard guard(lock_);
    forgetOld(now);
    if (kind == Kind::motion) button = 0;
    // From the newest back: whether an entry from here on put the pointer where it is.
    bool placedHere = false;
    std::optional<size_t> match;
    for (size_t i = entries_.size(); i-- > 0;) {
        const Entry& entry = entries_[i];
        placedHere = placedHere || (entry.position && *entry.position == pointer);
        // One posted where the pointer was has nothing to compare.
        const bool fits = placedHere || !entry.position;
        if (fits && entry.kind == kind && entry.button == button) match = i;
    }
    if (!match) return false;
    // Older entries of the same kind were never seen (the listener started late): they go too.
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const bool sameKind = entries_[i].kind == kind && entries_[i].button == button;
        if (i <= *match && sameKind) continue;
        entries_[kept++] = entries_[i];
    }
    entries_.resize(kept);
    return true;
}

size_t PostedPointerRecord::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace kavro::platform
