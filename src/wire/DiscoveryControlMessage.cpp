#include "wire/DiscoveryControlMessage.h"

#include <array>
#include <limits>
#include <type_traits>

#include "base/Text.h"
#include "wire/DecimalText.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

using Payload = DiscoveryControlMessage::Payload;

// By payload alternative.
constexpr std::array<std::string_view, 8> verbs = {
    "ROVU_DISCOVER",      "ROVU_CONTROL_REQUEST", "ROVU_CONTROL_STOP",     "ROVU_PING",
    "ROVU_DESKTOP_STATE", "ROVU_REMOTE_HEALTH",   "ROVU_VIDEO_VISIBILITY", "ROVU_VIDEO_QUALITY",
};
static_assert(verbs.size() == std::variant_size_v<Payload>);

constexpr std::string_view ackVerb = "ROVU_ACK";
constexpr size_t visibilityVerb = 6;
constexpr size_t qualityVerb = 7;
static_assert(std::is_same_v<std::variant_alternative_t<visibilityVerb, Payload>,
                             DiscoveryControlMessage::VideoVisibility>);
static_assert(
    std::is_same_v<std::variant_alternative_t<qualityVerb, Payload>, DiscoveryControlMessage::VideoQuality>);
constexpr int64_t requestIntegerMaximum = 1'000'000'000;

// Unsigned: a minus sign is refused outright unless allowNegativeZero and the value is 0.
std::optional<uint64_t> parseUnsigned(std::string_view text, bool allowNegativeZero) {
    auto decimal = parseDecimal(text);
    if (!decimal) return std::nullopt;
    if (decimal->negative && !(allowNegativeZero && decimal->magnitude == 0)) return std::nullopt;
    return decimal->magnitude;
}

std::optional<int64_t> parseSigned(std::string_view text) {
    auto decimal = parseDecimal(text);
    if (!decimal) return std::nullopt;
    constexpr uint64_t maximum = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!decimal->negative) {
        if (decimal->magnitude > maximum) return std::nullopt;
        return static_cast<int64_t>(decimal->magnitude);
    }
    if (decimal->magnitude > maximum + 1) return std::nullopt;
    return static_cast<int64_t>(0 - decimal->magnitude);
}

const std::string* field(const Fields& fields, std::string_view key) {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

std::string textField(const Fields& fields, std::string_view key, std::string_view fallback) {
    const std::string* value = field(fields, key);
    return value ? *value : std::string(fallback);
}

bool flagField(const Fields& fields, std::string_view key) {
    const std::string* value = field(fields, key);
    return value && *value == "1";
}

uint64_t sequenceField(const Fields& fields, std::string_view key) {
    const std::string* value = field(fields, key);
    if (!value) return 0;
    return parseUnsigned(*value, false).value_or(0);
}

int64_t requestIntegerField(const Fields& fields, std::string_view key) {
    const std::string* value = field(fields, key);
    if (!value) return 0;
    const int64_t parsed = parseSigned(*value).value_or(0);
    if (parsed <= 0) return 0;
    return parsed > requestIntegerMaximum ? requestIntegerMaximum : parsed;
}

uint16_t portField(const Fields& fields, std::string_view key) {
    const std::string* value = field(fields, key);
    std::optional<uint64_t> port = value ? parseUnsigned(*value, true) : std::nullopt;
    if (!port || *port > 0xFFFF)
        throw WireCodingError::invalidValue("missing or invalid " + std::string(key));
    return static_cast<uint16_t>(*port);
}

VideoQualityMode qualityField(const Fields& fields, std::string_view key) {
    return flagField(fields, key) && flagField(fields, "cap_mf444") ? VideoQualityMode::ultra
                                                                    : VideoQualityMode::standard;
}

class TextWriter {
  public:
    explicit TextWriter(std::string_view verb) : text_(verb) { text_ += ';'; }

    TextWriter& add(std::string_view key, std::string_view value) {
        text_.append(key).append("=").append(value).append(";");
        return *this;
    }
    TextWriter& add(std::string_view key, int64_t value) { return add(key, std::to_string(value)); }
    TextWriter& add(std::string_view key, uint64_t value) { return add(key, std::to_string(value)); }
    TextWriter& add(std::string_view key, uint16_t value) { return add(key, std::to_string(value)); }
    TextWriter& addFlag(std::string_view key, bool value) { return add(key, value ? "1" : "0"); }
    TextWriter& add(std::string_view key, VideoQualityMode value) {
        return add(key, static_cast<int64_t>(value));
    }
    TextWriter& add(const PeerIdentity& identity) {
        return add("id", identity.id).add("name", identity.name).add("ver", identity.version);
    }

    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

struct Encoder {
    TextWriter& out;

    void operator()(const DiscoveryControlMessage::Discover& m) {
        out.add("video", m.ports.video)
            .add("input", m.ports.input)
            .add("audio", m.ports.audio)
            .add("clipboard", m.ports.clipboard)
            .add("control", m.ports.control)
            .addFlag("cap_mf444", m.identity.supportsMF444);
    }
    void operator()(const DiscoveryControlMessage::ControlRequest& m) {
        const ControllerVideoRequest& r = m.videoRequest;
        out.add("req_w", r.width)
            .add("req_h", r.height)
            .add("req_fps", r.fps)
            .add("req_bitrate", r.bitrate)
            .add("req_quality", r.videoQuality)
            .add("quality_seq", r.qualitySequence)
            .addFlag("cap_mf444", m.identity.supportsMF444 || r.controllerSupportsMF444);
    }
    void operator()(const DiscoveryControlMessage::ControlStop&) {}
    void operator()(const DiscoveryControlMessage::Ping&) {}
    void operator()(const DiscoveryControlMessage::DesktopState& m) { out.addFlag("locked", m.locked); }
    void operator()(const DiscoveryControlMessage::RemoteHealth& m) {
        out.addFlag("locked", m.locked)
            .add("hw", m.hardware)
            .add("net", m.network)
            .add("ip", m.ip)
            .add("desktop", m.desktop)
            .add("display", m.display)
            .add("capture", m.capture)
            .add("video_state", m.video)
            .add("input_state", m.input)
            .add("reason", m.reason);
    }
    void operator()(const DiscoveryControlMessage::VideoVisibility& m) {
        out.addFlag("hidden", m.hidden).add("view_seq", m.viewSequence).addFlag("end", m.end);
    }
    void operator()(const DiscoveryControlMessage::VideoQuality& m) {
        // The sender of a quality choice can always take the four-tile codec.
        out.add("quality", m.quality)
            .add("quality_seq", m.sequence)
            .addFlag("cap_mf444", true)
            .addFlag("end", m.end);
    }
};

DiscoveryControlMessage::Payload decodePayload(size_t verbIndex, const Fields& fields,
                                               const PeerIdentity& identity) {
    using M = DiscoveryControlMessage;
    switch (verbIndex) {
        case 0: {
            DiscoveryAdvertisedPorts ports;
            ports.video = portField(fields, "video");
            ports.input = portField(fields, "input");
            ports.audio = portField(fields, "audio");
            ports.clipboard = portField(fields, "clipboard");
            ports.control = portField(fields, "control");
            return M::Discover{identity, ports};
        }
        case 1: {
            ControllerVideoRequest request;
            request.width = requestIntegerField(fields, "req_w") & ~int64_t{1};
            request.height = requestIntegerField(fields, "req_h") & ~int64_t{1};
            request.fps = requestIntegerField(fields, "req_fps");
            request.bitrate = requestIntegerField(fields, "req_bitrate");
            request.videoQuality = qualityField(fields, "req_quality");
            request.qualitySequence = sequenceField(fields, "quality_seq");
            request.controllerSupportsMF444 = identity.supportsMF444;
            return M::ControlRequest{identity, request};
        }
        case 2:
            return M::ControlStop{identity};
        case 3:
            return M::Ping{identity};
        case 4:
            return M::DesktopState{identity, flagField(fields, "locked")};
        case 5:
            return M::RemoteHealth{identity,
                                   flagField(fields, "locked"),
                                   textField(fields, "hw", "unknown"),
                                   textField(fields, "net", "unknown"),
                                   textField(fields, "ip", "-"),
                                   textField(fields, "desktop", "unknown"),
                                   textField(fields, "display", "unknown"),
                                   textField(fields, "capture", "unknown"),
                                   textField(fields, "video_state", "unknown"),
                                   textField(fields, "input_state", "unknown"),
                                   textField(fields, "reason", "-")};
        case 6:
            return M::VideoVisibility{identity, flagField(fields, "hidden"),
                                      sequenceField(fields, "view_seq"), flagField(fields, "end")};
        default:
            return M::VideoQuality{identity, qualityField(fields, "quality"),
                                   sequenceField(fields, "quality_seq"), flagField(fields, "end")};
    }
}

}  // namespace

std::map<std::string, std::string, std::less<>> parseKeyValueFields(std::string_view text) {
    Fields fields;
    bool verbSeen = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (!verbSeen) {
            verbSeen = true;
            continue;
        }
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        fields.insert_or_assign(std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1)));
    }
    return fields;
}

DiscoveryControlMessage DiscoveryControlMessage::decode(std::string_view text) {
    const Fields fields = parseKeyValueFields(text);
    PeerIdentity identity{textField(fields, "id", ""), textField(fields, "name", ""),
                          textField(fields, "ver", ""), flagField(fields, "cap_mf444")};
    for (size_t index = 0; index < verbs.size(); ++index) {
        const std::string_view verb = verbs[index];
        if (text.size() > verb.size() && startsWith(text, verb) && text[verb.size()] == ';') {
            return DiscoveryControlMessage{decodePayload(index, fields, identity)};
        }
    }
    throw WireCodingError::invalidValue("unknown discovery/control verb");
}

std::string DiscoveryControlMessage::encodedText() const {
    TextWriter out(verb());
    out.add(identity());
    std::visit(Encoder{out}, payload);
    return out.take();
}

const PeerIdentity& DiscoveryControlMessage::identity() const {
    return std::visit([](const auto& message) -> const PeerIdentity& { return message.identity; }, payload);
}

std::string_view DiscoveryControlMessage::verb() const {
    return verbs[payload.index()];
}

std::string DiscoveryControlMessage::visibilityAckText(uint64_t viewSequence, bool accepted) {
    return TextWriter(ackVerb)
        .add("verb", verbs[visibilityVerb])
        .add("view_seq", viewSequence)
        .addFlag("accepted", accepted)
        .addFlag("end", true)
        .take();
}

std::string DiscoveryControlMessage::qualityAckText(uint64_t sequence, VideoQualityMode quality,
                                                    bool accepted) {
    return TextWriter(ackVerb)
        .add("verb", verbs[qualityVerb])
        .add("quality_seq", sequence)
        .add("quality", quality)
        .addFlag("accepted", accepted)
        .addFlag("end", true)
        .take();
}

std::optional<DiscoveryControlMessage::QualityAck> DiscoveryControlMessage::parseQualityAck(
    std::string_view bytes) {
    if (!isValidUTF8(bytes) ||
        !startsWith(bytes, TextWriter(ackVerb).add("verb", verbs[qualityVerb]).take())) {
        return std::nullopt;
    }
    const Fields fields = parseKeyValueFields(bytes);
    const std::string* sequenceText = field(fields, "quality_seq");
    const std::string* qualityText = field(fields, "quality");
    if (!sequenceText || !qualityText) return std::nullopt;
    const std::optional<uint64_t> sequence = parseUnsigned(*sequenceText, false);
    const std::optional<int64_t> qualityRaw = parseSigned(*qualityText);
    if (!sequence || !qualityRaw) return std::nullopt;
    const std::optional<VideoQualityMode> quality = videoQualityModeFromRawValue(*qualityRaw);
    if (!quality) return std::nullopt;
    return QualityAck{*sequence, *quality, flagField(fields, "accepted")};
}

}  // namespace kavro
