#include <gtest/gtest.h>

#include "usb_service/USBServerProtocol.h"

namespace kavro::test {
namespace {

TEST(USBServerProtocolTest, RequestsAndRepliesRoundTrip) {
    const USBServerRequest requests[] = {
        {USBServerCall::ping, false, ""},
        {USBServerCall::setLaunchAtLoginEnabled, true, ""},
        {USBServerCall::requestUSBRefreshWithReason, false, "UI observed attach"},
        {USBServerCall::clientWillDisconnect, false, ""},
    };
    for (const auto& request : requests) {
        EXPECT_EQ(decodeUSBServerRequest(encodeUSBServerRequest(request)), request);
        const USBServerReply reply{true, "done", "{}"};
        auto decoded = decodeUSBServerReply(request.call, encodeUSBServerReply(request.call, reply));
        ASSERT_TRUE(decoded);
        if (request.call == USBServerCall::ping) {
            EXPECT_EQ(decoded->statusData, "{}");
        }
        if (request.call == USBServerCall::setLaunchAtLoginEnabled) {
            EXPECT_EQ(*decoded, reply);
        }
    }
    EXPECT_EQ(encodeUSBServerRequest({USBServerCall::requestUSBRefreshWithReason, false, "x"}).dump(),
              R"({"call":"requestUSBRefreshWithReason","reason":"x"})");
}

TEST(USBServerProtocolTest, UnknownCallsAndWrongArgumentsAreRefused) {
    const char* refused[] = {
        R"({})",
        R"({"call":"reboot"})",
        R"({"call":1})",
        R"({"call":"setLaunchAtLoginEnabled"})",
        R"({"call":"setLaunchAtLoginEnabled","enabled":"yes"})",
        R"({"call":"requestUSBRefreshWithReason","reason":5})",
        R"([{"call":"ping"}])",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeUSBServerRequest(Json::parse(text)));
    }
    EXPECT_FALSE(decodeUSBServerRequest(
        encodeUSBServerRequest({USBServerCall::requestUSBRefreshWithReason, false, std::string(1025, 'a')})));
    // A reason cannot forge log lines.
    auto request = decodeUSBServerRequest(
        Json::parse(R"({"call":"requestUSBRefreshWithReason","reason":"a\nb\u0000c"})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->reason, std::string("a b c"));
    EXPECT_FALSE(
        decodeUSBServerReply(USBServerCall::requestUSBRefreshWithReason, Json::parse(R"({"ok":true})")));
}

}  // namespace
}  // namespace kavro::test
