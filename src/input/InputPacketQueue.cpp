#include "input/InputPacketQueue.h"

#include <algorithm>

namespace kavro {

void InputPacketQueue::enqueue(const std::vector<InputPacket>& packets, bool priority) {
    if (priority) {
        bool hasState = false;
        for (const auto& packet : packets) hasState = hasState || !isMouseMove(packet);
        if (hasState) std::erase_if(packets_, isMouseMove);
        packets_.insert(packets_.end(), packets.begin(), packets.end());
    } else {
        for (const auto& packet : packets) appendCollapsingMoves(packets_, packet);
    }
    trim();
}

void InputPacketQueue::enqueue(const InputPacket& packet) {
    appendCollapsingMoves(packets_, packet);
    trim();
}

void InputPacketQueue::replace(const std::vector<InputPacket>& packets) {
    const size_t count = std::min(packets.size(), maximumPackets_);
    packets_.assign(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(count));
}

std::optional<InputPacket> InputPacketQueue::takeFirst() {
    if (packets_.empty()) return std::nullopt;
    InputPacket first = packets_.front();
    packets_.pop_front();
    return first;
}

void InputPacketQueue::trim() {
    while (packets_.size() > maximumPackets_) {
        auto oldestMove = std::find_if(packets_.begin(), packets_.end(), isMouseMove);
        if (oldestMove != packets_.end()) {
            packets_.erase(oldestMove);
        } else if (overflow_ == Overflow::dropOldest) {
            packets_.erase(packets_.begin());
        } else {
            return;
        }
    }
}

}  // namespace kavro
