#include "platform/ServiceChannel.h"

namespace kavro::platform {

std::string encodeServiceFrame(const Json& message) {
    const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto length = static_cast<uint32_t>(text.size());
    std::string frame;
    frame.reserve(4 + text.size());
    frame.push_back(static_cast<char>(length >> 24));
    frame.push_back(static_cast<char>(length >> 16));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
    frame += text;
    return frame;
}

}  // namespace kavro::platform
