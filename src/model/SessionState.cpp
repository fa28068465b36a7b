#include "model/SessionState.h"

namespace kavro {

std::string_view displayName(SessionState state) {
    static constexpr auto names = enumTable<SessionState, std::string_view>({
        "未连接",
        "发现中",
        "发现远端",
        "连接中",
        "连接中",
        "等待首帧",
        "主控",
        "被控",
        "断开中",
        "重连中",
        "错误",
    });
    return names[static_cast<size_t>(state)];
}

bool isSettled(SessionState state) {
    return state == SessionState::idle || state == SessionState::discovering ||
           state == SessionState::peerFound || state == SessionState::error;
}

bool isStreaming(SessionState state) {
    return state == SessionState::connectedController || state == SessionState::connectedControlled ||
           state == SessionState::reconnecting;
}

}  // namespace kavro
