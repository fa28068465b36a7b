// The session state machine's states, the session generation and this
// machine's role; plain values shared by every subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "model/EnumTraits.h"

namespace kavro {

enum class SessionState {
    idle,
    discovering,
    peerFound,
    connectingController,
    connectingControlled,
    waitingFirstVideo,
    connectedController,
    connectedControlled,
    disconnecting,
    reconnecting,
    error,
};

template <>
struct EnumTraits<SessionState> {
    static constexpr auto rawValues = enumTable<SessionState, std::string_view>({
        "IDLE",
        "DISCOVERING",
        "PEER_FOUND",
        "CONNECTING_CONTROLLER",
        "CONNECTING_CONTROLLED",
        "WAITING_FIRST_VIDEO",
        "CONNECTED_CONTROLLER",
        "CONNECTED_CONTROLLED",
        "DISCONNECTING",
        "RECONNECTING",
        "ERROR",
    });
};

// The status panel's (Chinese) name of a state.
std::string_view displayName(SessionState state);

// Discovery results may change the session state, message and shown peer only in these.
bool isSettled(SessionState state);
// Video progress is reported only in these.
bool isStreaming(SessionState state);

struct SessionGeneration {
    uint64_t rawValue = 0;

    SessionGeneration() = default;
    explicit SessionGeneration(uint64_t value) : rawValue(value) {}
    bool operator==(const SessionGeneration&) const = default;
};

enum class SessionRole { none, controller, controlled };

template <>
struct EnumTraits<SessionRole> {
    static constexpr auto rawValues =
        enumTable<SessionRole, std::string_view>({"NONE", "CONTROLLER", "CONTROLLED"});
};

}  // namespace kavro

template <>
struct std::hash<kavro::SessionGeneration> {
    size_t operator()(const kavro::SessionGeneration& generation) const noexcept {
        return std::hash<uint64_t>{}(generation.rawValue);
    }
};
