// One keyboard or mouse event as it crosses the input channel, and the codes
// its fields carry; plain values shared by the wire codec and the input path.
#pragma once

#include <cstdint>
#include <optional>

namespace kavro {

struct InputPacket {
    uint32_t rawType = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t data1 = 0;
    int32_t data2 = 0;

    bool operator==(const InputPacket&) const = default;
};

enum class InputPacketType : uint32_t {
    mouseMove = 1,
    mouseButton = 2,
    mouseWheel = 3,
    key = 4,
    systemKey = 5,
    hello = 100,
};

inline bool isMouseMove(const InputPacket& packet) {
    return packet.rawType == static_cast<uint32_t>(InputPacketType::mouseMove);
}

// Appends packet to a sequence of records; a move right behind a move takes
// its place, so a run of moves keeps only its newest position.
template <typename Packets>
void appendCollapsingMoves(Packets& packets, const InputPacket& packet) {
    if (isMouseMove(packet) && !packets.empty() && isMouseMove(packets.back())) {
        packets.back() = packet;
    } else {
        packets.push_back(packet);
    }
}

inline std::optional<InputPacketType> inputPacketTypeFromRawValue(uint32_t raw) {
    if ((raw >= 1 && raw <= 5) || raw == 100) return static_cast<InputPacketType>(raw);
    return std::nullopt;
}

// data1 of a mouseButton record.
enum class RemoteMouseButton : int32_t { left = 0, right = 1, middle = 2 };

inline std::optional<RemoteMouseButton> remoteMouseButtonFromRawValue(int32_t raw) {
    if (raw >= 0 && raw <= 2) return static_cast<RemoteMouseButton>(raw);
    return std::nullopt;
}

// data1 of a systemKey record; data2 is its argument.
enum class InputSystemKey : int32_t {
    ctrlAltDelete = 1,
    videoRestartRequest = 2,
    keyboardStateSync = 3,  // data2 holds InputKeyboardStateFlags
    dragVisualState = 4,
};

inline std::optional<InputSystemKey> inputSystemKeyFromRawValue(int32_t raw) {
    if (raw >= 1 && raw <= 4) return static_cast<InputSystemKey>(raw);
    return std::nullopt;
}

// Modifier and lock state carried by a keyboard-state sync.
struct InputKeyboardStateFlags {
    uint32_t rawValue = 0;

    static constexpr uint32_t control = 1u << 0;
    static constexpr uint32_t alt = 1u << 1;
    static constexpr uint32_t shift = 1u << 2;
    static constexpr uint32_t numLock = 1u << 3;
    static constexpr uint32_t capsLock = 1u << 4;
    static constexpr uint32_t windows = 1u << 5;

    bool contains(uint32_t flag) const { return (rawValue & flag) == flag; }
    bool operator==(const InputKeyboardStateFlags&) const = default;
};

}  // namespace kavro
