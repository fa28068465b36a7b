// The ROVU_* text messages of discovery and the control channel, their
// acknowledgements and the key=value splitting they share. Pure values and
// functions, callable from any thread; decoding throws WireCodingError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/PeerIdentity.h"

namespace kavro {

struct DiscoveryControlMessage {
    struct Discover {
        PeerIdentity identity;
        DiscoveryAdvertisedPorts ports;
        bool operator==(const Discover&) const = default;
    };
    struct ControlRequest {
        PeerIdentity identity;
        ControllerVideoRequest videoRequest;
        bool operator==(const ControlRequest&) const = default;
    };
    struct ControlStop {
        PeerIdentity identity;
        bool operator==(const ControlStop&) const = default;
    };
    struct Ping {
        PeerIdentity identity;
        bool operator==(const Ping&) const = default;
    };
    struct DesktopState {
        PeerIdentity identity;
        bool locked = false;
        bool operator==(const DesktopState&) const = default;
    };
    struct RemoteHealth {
        PeerIdentity identity;
        bool locked = false;
        std::string hardware;
        std::string network;
        std::string ip;
        std::string desktop;
        std::string display;
        std::string capture;
        std::string video;
        std::string input;
        std::string reason;
        bool operator==(const RemoteHealth&) const = default;
    };
    struct VideoVisibility {
        PeerIdentity identity;
        bool hidden = false;
        uint64_t viewSequence = 0;
        bool end = false;
        bool operator==(const VideoVisibility&) const = default;
    };
    struct VideoQuality {
        PeerIdentity identity;
        VideoQualityMode quality = VideoQualityMode::standard;
        uint64_t sequence = 0;
        bool end = false;
        bool operator==(const VideoQuality&) const = default;
    };

    // Alternatives in case order; payload.index() is the case index 0-7.
    using Payload = std::variant<Discover, ControlRequest, ControlStop, Ping, DesktopState, RemoteHealth,
                                 VideoVisibility, VideoQuality>;
    Payload payload;

    bool operator==(const DiscoveryControlMessage&) const = default;

    // Decodes one received text (already checked to be UTF-8 by the caller).
    static DiscoveryControlMessage decode(std::string_view text);

    // A message holding this field is complete: a reader of the stream stops at it.
    static constexpr std::string_view endMarker = "end=1;";

    // The wire text; callers send its bytes as they are.
    std::string encodedText() const;
    const PeerIdentity& identity() const;
    std::string_view verb() const;

    struct QualityAck {
        uint64_t sequence = 0;
        VideoQualityMode quality = VideoQualityMode::standard;
        bool accepted = false;
        bool operator==(const QualityAck&) const = default;
    };

    static std::string visibilityAckText(uint64_t viewSequence, bool accepted);
    static std::string qualityAckText(uint64_t sequence, VideoQualityMode quality, bool accepted);
    // None for anything but a well-formed quality acknowledgement; never throws.
    static std::optional<QualityAck> parseQualityAck(std::string_view bytes);
};

// Fields of a message text: pieces between ';' after the verb, each split at
// its first '='; pieces without '=' are ignored and a later key wins.
std::map<std::string, std::string, std::less<>> parseKeyValueFields(std::string_view text);

}  // namespace kavro
