#include <gtest/gtest.h>

#include "WireTestSupport.h"
#include "wire/DiscoveryControlMessage.h"

namespace kavro::test {
namespace {

using M = DiscoveryControlMessage;

const PeerIdentity studio{"A1B2C3D4E5F6", "Studio", "1.0", true};
const PeerIdentity plain{"A1B2C3D4E5F6", "Studio", "1.0", false};
const std::string studioFields = "id=A1B2C3D4E5F6;name=Studio;ver=1.0;";

TEST(DiscoveryControlMessage, GoldenTextsRoundTrip) {
    struct Case {
        M message;
        std::string text;
    };
    const std::vector<Case> cases = {
        {M{M::Discover{studio, {6000, 5000, 7001, 5002, 5003}}},
         "ROVU_DISCOVER;" + studioFields +
             "video=6000;input=5000;audio=7001;clipboard=5002;control=5003;cap_mf444=1;"},
        {M{M::ControlRequest{studio, {1920, 1080, 60, 20000000, VideoQualityMode::ultra, 42, true}}},
         "ROVU_CONTROL_REQUEST;" + studioFields +
             "req_w=1920;req_h=1080;req_fps=60;req_bitrate=20000000;req_quality=1;quality_seq=42;cap_mf444="
             "1;"},
        {M{M::ControlRequest{plain, {2560, 1440, 30, 8000000, VideoQualityMode::standard, 0, false}}},
         "ROVU_CONTROL_REQUEST;" + studioFields +
             "req_w=2560;req_h=1440;req_fps=30;req_bitrate=8000000;req_quality=0;quality_seq=0;cap_mf444=0;"},
        {M{M::ControlStop{plain}}, "ROVU_CONTROL_STOP;" + studioFields},
        {M{M::Ping{plain}}, "ROVU_PING;" + studioFields},
        {M{M::DesktopState{plain, true}}, "ROVU_DESKTOP_STATE;" + studioFields + "locked=1;"},
        {M{M::RemoteHealth{plain, false, "ready", "up", "10.0.0.2", "unlocked", "1920x1080", "running",
                           "sending", "tcp", "-"}},
         "ROVU_REMOTE_HEALTH;" + studioFields +
             "locked=0;hw=ready;net=up;ip=10.0.0.2;desktop=unlocked;display=1920x1080;capture=running;"
             "video_state=sending;input_state=tcp;reason=-;"},
        {M{M::VideoVisibility{plain, true, 18446744073709551615u, true}},
         "ROVU_VIDEO_VISIBILITY;" + studioFields + "hidden=1;view_seq=18446744073709551615;end=1;"},
        {M{M::VideoQuality{studio, VideoQualityMode::ultra, 7, true}},
         "ROVU_VIDEO_QUALITY;" + studioFields + "quality=1;quality_seq=7;cap_mf444=1;end=1;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.message.encodedText(), c.text);
        EXPECT_EQ(M::decode(c.text), c.message) << c.text;
    }
}

TEST(DiscoveryControlMessage, EncoderCapabilityRules) {
    // Either side's capability announces it; a quality message always does.
    const M request{M::ControlRequest{plain, {1920, 1080, 60, 1, VideoQualityMode::standard, 1, true}}};
    EXPECT_NE(request.encodedText().find(";cap_mf444=1;"), std::string::npos);
    const auto decoded = std::get<M::ControlRequest>(M::decode(request.encodedText()).payload);
    EXPECT_TRUE(decoded.identity.supportsMF444);
    EXPECT_TRUE(decoded.videoRequest.controllerSupportsMF444);

    const M quality{M::VideoQuality{plain, VideoQualityMode::standard, 3, false}};
    EXPECT_EQ(quality.encodedText(),
              "ROVU_VIDEO_QUALITY;" + studioFields + "quality=0;quality_seq=3;cap_mf444=1;end=0;");
    EXPECT_TRUE(M::decode(quality.encodedText()).identity().supportsMF444);

    EXPECT_EQ(
        (M{M::ControlRequest{plain, {-6, 0, -1, 0, VideoQualityMode::standard, 0, false}}}.encodedText()),
        "ROVU_CONTROL_REQUEST;" + studioFields +
            "req_w=-6;req_h=0;req_fps=-1;req_bitrate=0;req_quality=0;quality_seq=0;cap_mf444=0;");
}

TEST(DiscoveryControlMessage, DefaultsOfMissingFields) {
    EXPECT_EQ(M::decode("ROVU_PING;"), (M{M::Ping{PeerIdentity{}}}));
    EXPECT_EQ(M::decode("ROVU_CONTROL_STOP;id=X;"), (M{M::ControlStop{PeerIdentity{"X", "", "", false}}}));
    EXPECT_EQ(M::decode("ROVU_REMOTE_HEALTH;" + studioFields),
              (M{M::RemoteHealth{plain, false, "unknown", "unknown", "-", "unknown", "unknown", "unknown",
                                 "unknown", "unknown", "-"}}));
    EXPECT_EQ(M::decode("ROVU_CONTROL_REQUEST;"),
              (M{M::ControlRequest{PeerIdentity{}, ControllerVideoRequest{}}}));
    EXPECT_EQ(M::decode("ROVU_VIDEO_VISIBILITY;"), (M{M::VideoVisibility{PeerIdentity{}, false, 0, false}}));
    EXPECT_EQ(M::decode("ROVU_VIDEO_QUALITY;"),
              (M{M::VideoQuality{PeerIdentity{}, VideoQualityMode::standard, 0, false}}));
}

TEST(DiscoveryControlMessage, FieldSplitting) {
    struct Case {
        std::string text;
        std::map<std::string, std::string, std::less<>> fields;
    };
    const std::vector<Case> cases = {
        {"ROVU_PING;", {}},
        {";;ROVU_PING;;a=1;;", {{"a", "1"}}},
        {"V;name=a=b;garbage;=x;k=;", {{"name", "a=b"}, {"", "x"}, {"k", ""}}},
        {"V;locked=0;locked=1;", {{"locked", "1"}}},
        {"V; k = v ;K=w;", {{" k ", " v "}, {"K", "w"}}},
        {"V=1;a=2", {{"a", "2"}}},  // the first piece is the verb, whatever it holds
    };
    for (const Case& c : cases) EXPECT_EQ(parseKeyValueFields(c.text), c.fields) << c.text;
}

TEST(DiscoveryControlMessage, FieldRules) {
    auto request = [](const std::string& fields) {
        return std::get<M::ControlRequest>(M::decode("ROVU_CONTROL_REQUEST;" + fields).payload).videoRequest;
    };
    struct IntegerCase {
        std::string fields;
        int64_t width, height, fps, bitrate;
    };
    const std::vector<IntegerCase> integers = {
        {"req_w=1921;req_h=1081;req_fps=31;req_bitrate=5000000000;", 1920, 1080, 31, 1000000000},
        {"req_w=-5;req_h=abc;req_fps=0;req_bitrate=;", 0, 0, 0, 0},
        {"req_w=+1000000001;req_h=1000000000;req_fps=9223372036854775808;req_bitrate=-0;", 1000000000,
         1000000000, 0, 0},
        {"req_w= 64;req_h=64 ;req_fps=1e3;req_bitrate=0x10;", 0, 0, 0, 0},
        {"req_w=3;req_h=1;req_fps=1;req_bitrate=1;", 2, 0, 1, 1},
    };
    for (const IntegerCase& c : integers) {
        const ControllerVideoRequest r = request(c.fields);
        EXPECT_EQ((std::vector<int64_t>{r.width, r.height, r.fps, r.bitrate}),
                  (std::vector<int64_t>{c.width, c.height, c.fps, c.bitrate}))
            << c.fields;
    }

    struct QualityCase {
        std::string fields;
        VideoQualityMode quality;
    };
    for (const QualityCase& c :
         std::vector<QualityCase>{{"req_quality=1;", VideoQualityMode::standard},
                                  {"req_quality=1;cap_mf444=1;", VideoQualityMode::ultra},
                                  {"req_quality=2;cap_mf444=1;", VideoQualityMode::standard},
                                  {"req_quality=01;cap_mf444=1;", VideoQualityMode::standard},
                                  {"req_quality=1;cap_mf444=true;", VideoQualityMode::standard}}) {
        EXPECT_EQ(request(c.fields).videoQuality, c.quality) << c.fields;
    }

    struct SequenceCase {
        std::string value;
        uint64_t sequence;
    };
    for (const SequenceCase& c : std::vector<SequenceCase>{{"18446744073709551615", 18446744073709551615u},
                                                           {"18446744073709551616", 0},
                                                           {"-1", 0},
                                                           {"+12", 12},
                                                           {"", 0},
                                                           {"7x", 0}}) {
        EXPECT_EQ(
            std::get<M::VideoVisibility>(M::decode("ROVU_VIDEO_VISIBILITY;view_seq=" + c.value + ";").payload)
                .viewSequence,
            c.sequence)
            << c.value;
    }

    struct FlagCase {
        std::string value;
        bool flag;
    };
    for (const FlagCase& c : std::vector<FlagCase>{
             {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"0", false}, {"", false}}) {
        EXPECT_EQ(
            std::get<M::DesktopState>(M::decode("ROVU_DESKTOP_STATE;locked=" + c.value + ";").payload).locked,
            c.flag)
            << c.value;
        EXPECT_EQ(
            std::get<M::VideoVisibility>(M::decode("ROVU_VIDEO_VISIBILITY;hidden=" + c.value + ";").payload)
                .hidden,
            c.flag);
    }
}

TEST(DiscoveryControlMessage, OddTextsStillDecode) {
    // A name holding ';' is cut there; the stray piece and unknown keys are ignored.
    const M withSemicolon{M::Ping{PeerIdentity{"X", "A;B", "1", false}}};
    EXPECT_EQ(M::decode(withSemicolon.encodedText()), (M{M::Ping{PeerIdentity{"X", "A", "1", false}}}));
    EXPECT_EQ(M::decode("ROVU_PING;name=a=b;garbage;extra=1;locked=1;"),
              (M{M::Ping{PeerIdentity{"", "a=b", "", false}}}));
    EXPECT_EQ(std::get<M::DesktopState>(M::decode("ROVU_DESKTOP_STATE;locked=0;locked=1;").payload).locked,
              true);
    // A quality message without cap_mf444 cannot ask for ultra.
    EXPECT_EQ(std::get<M::VideoQuality>(M::decode("ROVU_VIDEO_QUALITY;quality=1;").payload).quality,
              VideoQualityMode::standard);
}

TEST(DiscoveryControlMessage, DiscoverPorts) {
    auto discover = [](const std::string& ports) {
        return std::get<M::Discover>(M::decode("ROVU_DISCOVER;id=P;" + ports).payload).ports;
    };
    EXPECT_EQ(discover("video=0;input=+5000;audio=-0;clipboard=65535;control=00005003;"),
              (DiscoveryAdvertisedPorts{0, 5000, 0, 65535, 5003}));

    struct Case {
        std::string ports;
        std::string error;
    };
    const std::string good = "video=6000;input=5000;audio=7001;clipboard=5002;control=5003;";
    const std::vector<Case> cases = {
        {"video=6000;input=5000;clipboard=5002;control=5003;", "invalid value: missing or invalid audio"},
        {good + "video= 6000;", "invalid value: missing or invalid video"},
        {good + "control=65536;", "invalid value: missing or invalid control"},
        {good + "input=;", "invalid value: missing or invalid input"},
        {good + "clipboard=-1;", "invalid value: missing or invalid clipboard"},
        {good + "audio=+;", "invalid value: missing or invalid audio"},
        {good + "video=x;input=y;", "invalid value: missing or invalid video"},
        {good + "control=99999999999999999999999;", "invalid value: missing or invalid control"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wireErrorOf([&] { M::decode("ROVU_DISCOVER;" + c.ports); }).description(), c.error)
            << c.ports;
    }
}

TEST(DiscoveryControlMessage, UnknownVerbs) {
    for (std::string text : {"ROVU_PING", "rovu_ping;", "", ";ROVU_PING;", "ROVU_PINGX;", " ROVU_PING;",
                             "ROVU_ACK;verb=ROVU_VIDEO_VISIBILITY;view_seq=1;accepted=1;end=1;"}) {
        EXPECT_EQ(wireErrorOf([&] { M::decode(text); }),
                  WireCodingError::invalidValue("unknown discovery/control verb"))
            << text;
    }
}

TEST(DiscoveryControlMessage, Acknowledgements) {
    EXPECT_EQ(M::visibilityAckText(5, true),
              "ROVU_ACK;verb=ROVU_VIDEO_VISIBILITY;view_seq=5;accepted=1;end=1;");
    EXPECT_EQ(M::visibilityAckText(18446744073709551615u, false),
              "ROVU_ACK;verb=ROVU_VIDEO_VISIBILITY;view_seq=18446744073709551615;accepted=0;end=1;");
    EXPECT_EQ(M::qualityAckText(9, VideoQualityMode::standard, false),
              "ROVU_ACK;verb=ROVU_VIDEO_QUALITY;quality_seq=9;quality=0;accepted=0;end=1;");
    EXPECT_EQ(M::qualityAckText(10, VideoQualityMode::ultra, true),
              "ROVU_ACK;verb=ROVU_VIDEO_QUALITY;quality_seq=10;quality=1;accepted=1;end=1;");
}

TEST(DiscoveryControlMessage, ParseQualityAck) {
    using Ack = M::QualityAck;
    const std::string prefix = "ROVU_ACK;verb=ROVU_VIDEO_QUALITY;";
    struct Case {
        std::string bytes;
        std::optional<Ack> ack;
    };
    const std::vector<Case> cases = {
        {prefix + "quality_seq=9;quality=1;accepted=1;end=1;", Ack{9, VideoQualityMode::ultra, true}},
        {M::qualityAckText(9, VideoQualityMode::standard, false), Ack{9, VideoQualityMode::standard, false}},
        {prefix + "quality_seq=9;quality=1;end=1;", Ack{9, VideoQualityMode::ultra, false}},
        {prefix + "quality_seq=+9;quality=-0;accepted=true;", Ack{9, VideoQualityMode::standard, false}},
        {prefix + "quality_seq=9;quality=2;accepted=1;end=1;", std::nullopt},
        {prefix + "quality=1;accepted=1;end=1;", std::nullopt},
        {prefix + "quality_seq=;quality=1;", std::nullopt},
        {prefix + "quality_seq=-1;quality=1;", std::nullopt},
        {prefix + "quality_seq=9;", std::nullopt},
        {M::visibilityAckText(9, true), std::nullopt},
        {"ROVU_ACK;verb=ROVU_VIDEO_QUALITY", std::nullopt},
        {prefix + "quality_seq=9;quality=1;name=\xFF;", std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(M::parseQualityAck(c.bytes), c.ack) << c.bytes;
}

}  // namespace
}  // namespace kavro::test
