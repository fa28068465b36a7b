// The pointer events this process posted into the desktop, kept for a short
// while so that a listener can tell them from those of other clients. X
// marks injected events only by the device they came through, and every
// XTest client (xdotool, a VNC server) shares that device with the input
// injector: the poster notes each press, release and move it makes just
// before making it, and the listener, seeing an event of that device, asks
// whether it was one of ours. Events arrive in the order they were posted,
// so the oldest fitting entry answers and is used up; entries older than the
// window or beyond the capacity are forgotten, which bounds the record
// whatever the peer sends. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/Clock.h"

namespace kavro::platform {

class PostedPointerRecord {
  public:
    static constexpr size_t capacity = 512;
    static constexpr double windowSeconds = 1.0;

    enum class Kind { motion, press, release };
    struct Position {
        int x = 0;
        int y = 0;
        bool operator==(const Position&) const = default;
    };

    explicit PostedPointerRecord(const Clock& clock = systemClock()) : clock_(clock) {}

    // Before the event is posted. No position: the event happens wherever the pointer is.
    void notePosted(Kind kind, int button, std::optional<Position> position);

    // An event of the posting device was seen, with the pointer at `pointer` when it was read.
    // Ours when an entry of that kind and button is recorded and the pointer is where that
    // entry or one posted after it put it (the pointer is read after the event; our own later
    // moves may have come first). Buttons of moves are not compared.
    bool matchObserved(Kind kind, int button, Position pointer);

    size_t size() const;

  private:
    struct Entry {
        Kind kind;
        int button;
        std::optional<Position> position;
        double uptime;
    };
    void forgetOld(double now);

    const Clock& clock_;
    mutable std::mutex lock_;
    std::deque<Entry> entries_;
};

}  // namespace kavro::platform
