// Input records waiting for their next step, oldest first: a move right
// behind a move takes its place, a priority batch of state records purges the
// queued moves, and past the bound the oldest move goes first. With no move
// left, the client's queue drops its oldest record; the injector's keeps keys
// and buttons in order and its producer stops feeding it while it is full. A
// plain value; its owner guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "model/InputPacket.h"

namespace kavro {

class InputPacketQueue {
  public:
    // The input client's bound.
    static constexpr size_t maximumQueuedPackets = 512;
    enum class Overflow { dropOldest, keepAllButMoves };

    explicit InputPacketQueue(size_t maximumPackets = maximumQueuedPackets,
                              Overflow overflow = Overflow::dropOldest)
        : maximumPackets_(maximumPackets), overflow_(overflow) {}

    void enqueue(const std::vector<InputPacket>& packets, bool priority);
    void enqueue(const InputPacket& packet);
    // The first maximumPackets of packets replace everything queued.
    void replace(const std::vector<InputPacket>& packets);
    std::optional<InputPacket> takeFirst();
    void clear() { packets_.clear(); }
    bool empty() const { return packets_.empty(); }
    size_t size() const { return packets_.size(); }
    std::vector<InputPacket> packets() const { return {packets_.begin(), packets_.end()}; }

  private:
    void trim();

    size_t maximumPackets_;
    Overflow overflow_;
    std::deque<InputPacket> packets_;
};

}  // namespace kavro
