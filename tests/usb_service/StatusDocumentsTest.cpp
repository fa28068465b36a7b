#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/Json.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro::test {
namespace {

const std::string usbGolden =
    R"({"running":true,"version":"20260825.5","pid":812,"uid":0,"euid":0,"launchAtLoginEnabled":false,)"
    R"("usbPresent":true,"interfacePresent":true,"bsdNames":["usb0","enx02"],"refreshInProgress":false,)"
    R"("lastResult":"interface ready usb0,enx02","updatedAt":1787616000.25})";

KAVROUSBServerStatus usbGoldenValue() {
    KAVROUSBServerStatus status;
    status.running = true;
    status.version = "20260825.5";
    status.pid = 812;
    status.usbPresent = true;
    status.interfacePresent = true;
    status.bsdNames = {"usb0", "enx02"};
    status.lastResult = "interface ready usb0,enx02";
    status.updatedAt = 1787616000.25;
    return status;
}

const std::string peerGolden =
    R"({"id":"P1","name":"Desk","ipAddress":"10.77.0.2","version":"20260825.5","discoveryPort":38999,)"
    R"("controlPort":5003,"videoPort":6000,"inputPort":5000,"audioPort":7001,"clipboardPort":5002,)"
    R"("lastSeen":1787616001.5})";

KAVROSessionServerPeer peerGoldenValue() {
    return {"P1", "Desk", "10.77.0.2", "20260825.5", 38999, 5003, 6000, 5000, 7001, 5002, 1787616001.5};
}

const std::string sessionGolden =
    R"({"running":true,"version":"20260825.5","pid":900,"uid":1000,"euid":1000,"mode":"user-session",)"
    R"("persistentEnabled":true,"session":"CONNECTED_CONTROLLED","role":"CONTROLLED","peerName":"Desk",)"
    R"("peerIPAddress":"10.77.0.2","interfaceName":"usb0","localIPAddress":"10.77.0.1","interfaceIndex":4,)"
    R"("controlState":"connected","videoChannelState":"connected","inputChannelState":"connected",)"
    R"("audioChannelState":"disconnected","clipboardChannelState":"connected","videoState":"sending",)"
    R"("inputState":"tcp","audioState":"disconnected","clipboardState":"ready","captureFPS":59.5,)"
    R"("encodeFPS":59.5,"sendFPS":59.0,"transmitMbps":12.25,"streamWidth":1920,"streamHeight":1080,)"
    R"("peers":[)" +
    peerGolden + R"(],"lastResult":"session running","updatedAt":1787616002.0})";

KAVROSessionServerStatus sessionGoldenValue() {
    KAVROSessionServerStatus status;
    status.running = true;
    status.version = "20260825.5";
    status.pid = 900;
    status.uid = 1000;
    status.euid = 1000;
    status.mode = "user-session";
    status.persistentEnabled = true;
    status.session = "CONNECTED_CONTROLLED";
    status.role = "CONTROLLED";
    status.peerName = "Desk";
    status.peerIPAddress = "10.77.0.2";
    status.interfaceName = "usb0";
    status.localIPAddress = "10.77.0.1";
    status.interfaceIndex = 4;
    status.controlState = status.videoChannelState = status.inputChannelState = "connected";
    status.clipboardChannelState = "connected";
    status.videoState = "sending";
    status.inputState = "tcp";
    status.clipboardState = "ready";
    status.captureFPS = status.encodeFPS = 59.5;
    status.sendFPS = 59.0;
    status.transmitMbps = 12.25;
    status.streamWidth = 1920;
    status.streamHeight = 1080;
    status.peers = {peerGoldenValue()};
    status.lastResult = "session running";
    status.updatedAt = 1787616002.0;
    return status;
}

TEST(StatusDocumentsTest, GoldenDocumentsEncodeAndDecodeExactly) {
    EXPECT_EQ(encodeStatusDocument(usbGoldenValue()), usbGolden);
    EXPECT_EQ(decodeKAVROUSBServerStatus(usbGolden), usbGoldenValue());
    EXPECT_EQ(encodeStatusDocument(peerGoldenValue()), peerGolden);
    EXPECT_EQ(decodeKAVROSessionServerPeer(peerGolden), peerGoldenValue());
    EXPECT_EQ(encodeStatusDocument(sessionGoldenValue()), sessionGolden);
    EXPECT_EQ(decodeKAVROSessionServerStatus(sessionGolden), sessionGoldenValue());
    // Absent optionals stay absent both ways.
    const std::string offline = *encodeStatusDocument(KAVROSessionServerStatus::offline());
    EXPECT_EQ(offline.find("peer"), offline.find("peers"));
    EXPECT_EQ(decodeKAVROSessionServerStatus(offline), KAVROSessionServerStatus::offline());
}

TEST(StatusDocumentsTest, NonFiniteTimesCannotBeEncoded) {
    KAVROUSBServerStatus usb = usbGoldenValue();
    usb.updatedAt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(encodeStatusDocument(usb));
    KAVROSessionServerStatus session = sessionGoldenValue();
    session.peers[0].lastSeen = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodeStatusDocument(session));
}

// One change to the golden USB document, applied to its parsed form.
struct Mutation {
    const char* what;
    std::function<void(Json&)> change;
    bool decodes;
};

TEST(StatusDocumentsTest, EveryUSBFieldIsCheckedAndFailuresFallBackToOffline) {
    const char* keys[] = {"running",    "version",
                          "pid",        "uid",
                          "euid",       "launchAtLoginEnabled",
                          "usbPresent", "interfacePresent",
                          "bsdNames",   "refreshInProgress",
                          "lastResult", "updatedAt"};
    std::vector<Mutation> mutations;
    for (const char* key : keys) {
        mutations.push_back({"missing", [key](Json& json) { json.erase(key); }, false});
        mutations.push_back({"null", [key](Json& json) { json[key] = nullptr; }, false});
        // Every field gets a value of a kind it does not take.
        mutations.push_back({"wrong kind",
                             [key](Json& json) {
                                 const Json& current = json[key];
                                 json[key] = current.is_string() ? Json(12) : Json("12");
                             },
                             false});
    }
    const std::vector<Mutation> values = {
        {"pid beyond 32 bits", [](Json& json) { json["pid"] = 2147483648LL; }, false},
        {"negative pid", [](Json& json) { json["pid"] = -5; }, true},
        {"negative uid", [](Json& json) { json["uid"] = -1; }, false},
        {"uid beyond 32 bits", [](Json& json) { json["euid"] = 4294967296LL; }, false},
        {"largest uid", [](Json& json) { json["euid"] = 4294967295LL; }, true},
        {"fraction in an integer", [](Json& json) { json["pid"] = 1.5; }, false},
        {"whole float in an integer", [](Json& json) { json["pid"] = 812.0; }, true},
        {"boolean as a number", [](Json& json) { json["running"] = 1; }, false},
        {"number as a boolean", [](Json& json) { json["uid"] = true; }, false},
        {"string in the names",
         [](Json& json) {
             json["bsdNames"] = Json::array({"usb0", 3});
         },
         false},
        {"empty names", [](Json& json) { json["bsdNames"] = Json::array(); }, true},
        {"integer time", [](Json& json) { json["updatedAt"] = 1787616000; }, true},
        {"huge time", [](Json& json) { json["updatedAt"] = 1e300; }, true},
        {"huge number in pid", [](Json& json) { json["pid"] = 1e300; }, false},
        {"unknown key",
         [](Json& json) {
             json["future"] = Json::object({{"x", 1}});
         },
         true},
    };
    mutations.insert(mutations.end(), values.begin(), values.end());
    for (const auto& mutation : mutations) {
        Json json = Json::parse(usbGolden);
        mutation.change(json);
        const std::string text = json.dump();
        SCOPED_TRACE(std::string(mutation.what) + ": " + text);
        const KAVROUSBServerStatus decoded = decodeUSBServerStatus(text);
        if (mutation.decodes) {
            EXPECT_TRUE(decoded.running);
        } else {
            EXPECT_EQ(decoded, KAVROUSBServerStatus::offline());
        }
    }
    for (const char* text : {"", "null", "[]", "{", "\"running\"", "{\"running\":true}"}) {
        SCOPED_TRACE(text);
        const KAVROUSBServerStatus decoded = decodeUSBServerStatus(text);
        EXPECT_EQ(decoded, KAVROUSBServerStatus::offline());
        EXPECT_EQ(decoded.summaryLine(), "OFFLINE Server offline");
    }
}

TEST(StatusDocumentsTest, SessionDocumentPeersAndOptionalsFollowTheSameRules) {
    const std::vector<Mutation> mutations = {
        {"optional missing", [](Json& json) { json.erase("peerName"); }, true},
        {"optional null", [](Json& json) { json["peerName"] = nullptr; }, true},
        {"optional of another kind", [](Json& json) { json["peerName"] = 4; }, false},
        {"port above 16 bits", [](Json& json) { json["peers"][0]["videoPort"] = 65536; }, false},
        {"incomplete peer", [](Json& json) { json["peers"][0].erase("lastSeen"); }, false},
        {"peers not a list", [](Json& json) { json["peers"] = Json::object(); }, false},
        {"stream width beyond 64 bits", [](Json& json) { json["streamWidth"] = 1e19; }, false},
    };
    for (const auto& mutation : mutations) {
        Json json = Json::parse(sessionGolden);
        mutation.change(json);
        SCOPED_TRACE(mutation.what);
        EXPECT_EQ(decodeKAVROSessionServerStatus(json.dump()).has_value(), mutation.decodes);
    }
}

TEST(StatusDocumentsTest, SummaryLines) {
    KAVROUSBServerStatus usb;
    usb.running = true;
    usb.version = "20260825.5";
    usb.pid = 812;
    usb.usbPresent = true;
    EXPECT_EQ(usb.summaryLine(), "RUN v20260825.5 PID:812 ROOT RNDIS WAIT");
    usb.interfacePresent = true;
    EXPECT_EQ(usb.summaryLine(), "RUN v20260825.5 PID:812 ROOT RNDIS READY");
    usb.euid = 501;
    usb.usbPresent = false;
    EXPECT_EQ(usb.summaryLine(), "RUN v20260825.5 PID:812 UID:501 USB ABSENT");

    KAVROSessionServerStatus session;
    EXPECT_EQ(session.summaryLine(), "OFFLINE Session Server offline");
    session.running = true;
    session.version = "20260825.5";
    session.pid = 812;
    session.mode = "user-session";
    EXPECT_EQ(session.summaryLine(), "RUN v20260825.5 PID:812 user-session IDLE/NONE peer=-");
    session.peerIPAddress = "10.77.0.2";
    EXPECT_EQ(session.summaryLine(), "RUN v20260825.5 PID:812 user-session IDLE/NONE peer=10.77.0.2");
    session.peerName = "";
    EXPECT_EQ(session.summaryLine(), "RUN v20260825.5 PID:812 user-session IDLE/NONE peer=");

    KAVROUSBServerStatus later = usb;
    later.updatedAt += 1;
    EXPECT_NE(later, usb);
}

}  // namespace
}  // namespace kavro::test
