// What a peer announces about itself and what a controller asks of the
// controlled side's video; carried by the text discovery and control messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavro {

struct PeerIdentity {
    std::string id;
    std::string name;
    std::string version;
    bool supportsMF444 = false;

    bool operator==(const PeerIdentity&) const = default;
};

struct DiscoveryAdvertisedPorts {
    uint16_t video = 0;
    uint16_t input = 0;
    uint16_t audio = 0;
    uint16_t clipboard = 0;
    uint16_t control = 0;

    bool operator==(const DiscoveryAdvertisedPorts&) const = default;
};

enum class VideoQualityMode : int { standard = 0, ultra = 1 };

inline std::optional<VideoQualityMode> videoQualityModeFromRawValue(int64_t raw) {
    if (raw == 0) return VideoQualityMode::standard;
    if (raw == 1) return VideoQualityMode::ultra;
    return std::nullopt;
}

struct ControllerVideoRequest {
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 0;
    int64_t bitrate = 0;
    VideoQualityMode videoQuality = VideoQualityMode::standard;
    uint64_t qualitySequence = 0;
    bool controllerSupportsMF444 = false;

    bool operator==(const ControllerVideoRequest&) const = default;
};

}  // namespace kavro
