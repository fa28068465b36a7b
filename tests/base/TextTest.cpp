#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/Json.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "base/Time.h"

namespace kavro::test {
namespace {

TEST(TextTest, ShortestDecimalReadsBackWithADigitAfterThePoint) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {30, "30.0"},
        {0.1, "0.1"},
        {59.94, "59.94"},
        {-2.5, "-2.5"},
        {1.0 / 3, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {1234567890123456.0, "1234567890123456.0"},
        {0, "0.0"},
        {std::nan(""), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortestDecimal(c.value), c.text);
    EXPECT_EQ(formatFixed(4.55, 1), "4.5");  // binary value of 4.55 is just below
    EXPECT_EQ(formatFixed(12.25, 1), "12.2");
}

TEST(TextTest, LocalizedStandardCompareIgnoresCaseAndComparesDigitRunsByValue) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"Mac 9", "Mac 10", -1}, {"mac", "MAC", 0},       {"10.0.0.9", "10.0.0.10", -1}, {"a", "ab", -1},
        {"b", "A", 1},           {"file007", "file7", 0}, {"x2y", "x10y", -1},           {"", "", 0},
    };
    for (const auto& c : cases) {
        int result = localizedStandardCompare(c.a, c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(TextTest, SanitizedUTF8ReplacesInvalidSequences) {
    struct Case {
        std::string input, output;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE4\xB8", "\xEF\xBF\xBD"},                              // cut-off sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizedUTF8(c.input), c.output);
}

TEST(TextTest, PercentDecodedTakesEveryByteAndRefusesBrokenEscapes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/a%20b/%E4%B8%ad", "/a b/\xE4\xB8\xAD"},
        {"%FF%00+", std::string("\xFF\0+", 3)},  // any byte; "+" stays
        {"", ""},
        {"%", std::nullopt},
        {"a%4", std::nullopt},
        {"%G1", std::nullopt},
        {"%1 ", std::nullopt},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(percentDecoded(text), decoded) << text;
}

TEST(TextTest, TimeTextsAndReferenceDate) {
    WallTime time = WallTime(std::chrono::milliseconds(1787652672345));  // 2026-08-25T10:11:12.345Z
    EXPECT_EQ(iso8601WithMilliseconds(time), "2026-08-25T10:11:12.345Z");
    EXPECT_EQ(iso8601Seconds(time), "2026-08-25T10:11:12Z");
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(WallTime(std::chrono::seconds(978307200))), 0.0);
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(fromSecondsSinceReferenceDate(809345472.5)), 809345472.5);
}

TEST(TextTest, PrettySortedJSON) {
    Json value = {
        {"zeta", 1}, {"alpha", {{"b", true}, {"a", "/x"}}}, {"list", {1, 2}}, {"empty", Json::object()}};
    EXPECT_EQ(encodePrettySortedJSON(value),
              "{\n"
              "  \"alpha\" : {\n"
              "    \"a\" : \"/x\",\n"
              "    \"b\" : true\n"
              "  },\n"
              "  \"empty\" : {\n\n  },\n"
              "  \"list\" : [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"zeta\" : 1\n"
              "}");
    EXPECT_FALSE(parseJSON("{not json"));
    EXPECT_EQ(parseJSON("{\"a\":1}")->at("a"), 1);
}

TEST(TextTest, SocketTexts) {
    EXPECT_EQ(socketErrorDescription("bind", EADDRINUSE),
              "bind failed errno=" + std::to_string(EADDRINUSE) + " Address already in use");
    // A malformed text with the prefix passes the prefix check, so that its parse failure is reported.
    struct Case {
        const char* text;
        bool link;
        bool prefix;
    };
    const Case cases[] = {{"10.0.0.2", true, true},    {"10.255.1.1", true, true},
                          {"100.0.0.1", false, false}, {"192.168.2.5", false, false},
                          {"10.0.0", false, true},     {"10.0.0.256", false, true},
                          {" 10.0.0.1", false, false}, {"", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(isLinkAddress(c.text), c.link) << c.text;
        EXPECT_EQ(hasLinkPrefix(c.text), c.prefix) << c.text;
    }
    EXPECT_EQ(ipv4String(parseIPv4("10.1.2.3").value()), "10.1.2.3");
}

}  // namespace
}  // namespace kavro::test
