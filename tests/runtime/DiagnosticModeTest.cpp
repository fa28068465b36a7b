#include <gtest/gtest.h>

#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

class DiagnosticModeTest : public ::testing::Test {
  protected:
    void TearDown() override { logging::resetForTesting(); }
    void pointLoggerAt(const std::string& folder) {
        configureLogDestinations(folder + "/kavro-mac.log", folder + "/fallback.log");
    }
};

TEST_F(DiagnosticModeTest, EnvironmentValueOneOrTheMarkerFileTurnsItOn) {
    struct Case {
        const char* environment;  // null: unset
        bool marker;
        bool expected;
    };
    const Case cases[] = {
        {"1", false, true},      {"1", true, true},     {"true", false, false}, {"0", true, true},
        {nullptr, false, false}, {nullptr, true, true}, {"", false, false},
    };
    for (const auto& c : cases) {
        TemporaryDirectory dir;
        if (c.marker) dir.write("Kavro.enable-diagnostics", "");
        ScopedEnvironment environment(diagnosticModeEnvironmentVariable, c.environment);
        pointLoggerAt(dir.path());
        EXPECT_EQ(isDiagnosticModeEnabled(), c.expected)
            << (c.environment ? c.environment : "unset") << " marker=" << c.marker;
    }
}

TEST_F(DiagnosticModeTest, AnswerIsCachedUntilTheDestinationsChange) {
    TemporaryDirectory dir;
    ScopedEnvironment environment(diagnosticModeEnvironmentVariable, nullptr);
    pointLoggerAt(dir.path());
    EXPECT_FALSE(isDiagnosticModeEnabled());
    dir.write("Kavro.enable-diagnostics", "");
    EXPECT_FALSE(isDiagnosticModeEnabled());
    pointLoggerAt(dir.path());
    EXPECT_TRUE(isDiagnosticModeEnabled());
}

TEST(RoutineLogLineTest, StandardModeDropTable) {
    struct Case {
        const char* tag;
        const char* message;
        bool kept;
    };
    const Case cases[] = {
        {"VIDEO][TRACE", "x", false},
        {"VIDEO][TRACE][DECODE", "x", false},
        {"VIDEO][SEND", "x", true},
        {"VIDEO][SEND][LATENCY", "x", false},
        {"VIDEO][CAPTURE][SOURCE_DIRECT", "x", false},
        {"VIDEO][CAPTURE][CADENCE", "x", false},
        {"VIDEO][CAPTURE", "x", true},
        {"AUDIO][SEND", "x", false},
        {"AUDIO][RECV", "x", false},
        {"STARTUP][SUPERVISOR", "x", false},
        {"STARTUP][LOGIN_GRAPHICS][PROBE", "x", false},
        {"DISCOVERY", "heartbeat peers=0", false},
        {"DISCOVERY", "selected interface", true},
        {"INPUT][INJECT", "mouse move x=1", false},
        {"INPUT][INJECT", "key down; mouse move x=1", true},
        {"INPUT][INJECT", "key duplicate suppressed", false},
        {"DRAG][EVENT_TAP", "x", false},
        {"DRAG][SOURCE_MON", "left-down armed", false},
        {"DRAG][SOURCE_MON", "left-up x", false},
        {"DRAG][SOURCE_MON", "gesture cleanup", false},
        {"DRAG][SOURCE_MON", "skip stale ended gesture", false},
        {"DRAG][SOURCE_MON", "left-upper", true},
        {"CONTROL", "accepted source=10.0.0.2", false},
        {"CONTROL", "received verb=ROVU_VIDEO_VISIBILITY", false},
        {"CONTROL", "received verb=ROVU_PING", true},
        {"CONTROL][VISIBILITY][RX_ACK", "x", false},
        {"CONTROL][DESKTOP_STATE][TX", "begin x", false},
        {"CONTROL][DESKTOP_STATE][TX", "complete x", false},
        {"CONTROL][DESKTOP_STATE][TX", "failed x", true},
        {"CONTROL][REMOTE_HEALTH][TX", "x", false},
        {"STARTUP][LOGINWINDOW", "heartbeat x", false},
        {"STARTUP][LOGINWINDOW", "other", true},
        {"DIAG", "report x", false},
        {"DIAG", "health=OK", true},
        {"DIAGNOSTICS", "report x", true},
        {"discovery", "heartbeat x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRoutineLogLine(c.tag, c.message), c.kept) << c.tag << " / " << c.message;
}

TEST(LogTextTest, TruncatedTextStaysOnOneLine) {
    struct Case {
        std::string data;
        size_t limit;
        std::string text;
    };
    const Case cases[] = {
        {"A\r\nB", 10, "A\\r\\nB"},
        {std::string("x\0y", 3), 10, "x\\0y"},
        {std::string(100, 'a'), 10, "aaaaaaaaaa...(truncated,total=100)"},
        {"ab\xE4\xB8\xAD", 4, "ab\xEF\xBF\xBD...(truncated,total=5)"},
        {"ROVU_DISCOVER;cap_mf444=1;", 100, "ROVU_DISCOVER;cap_quality=1;"},
        {"cap_mf444=2;", 100, "cap_mf444=2;"},
        {"", 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncatedLogText(c.data, c.limit), c.text) << c.data;
}

TEST(LogTextTest, HexPreview) {
    EXPECT_EQ(hexPreview(std::string("\x0A\xFF", 2), 4), "0A FF");
    EXPECT_EQ(hexPreview("\x01\x02\x03\x04\x05", 2), "01 02 ...(total=5)");
    EXPECT_EQ(hexPreview("", 4), "");
}

}  // namespace
}  // namespace kavro::test
