#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "model/RuntimeSnapshot.h"
#include "model/SessionState.h"
#include "model/StateEnums.h"

namespace kavro::test {
namespace {

// Every case converts to its text and back; the texts are distinct.
template <typename E>
void expectRoundTrip(const char* name) {
    const auto& values = EnumTraits<E>::rawValues;
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < values.size(); ++i) {
        const E value = static_cast<E>(i);
        EXPECT_EQ(fromRawValue<E>(rawValue(value)), value) << name << " case " << i;
        EXPECT_TRUE(seen.insert(rawValue(value)).second) << name << " repeats " << rawValue(value);
    }
}

TEST(StateValues, EveryEnumerationRoundTripsItsRawValues) {
    expectRoundTrip<SessionState>("SessionState");
    expectRoundTrip<SessionRole>("SessionRole");
    expectRoundTrip<DeviceState>("DeviceState");
    expectRoundTrip<DiscoveryState>("DiscoveryState");
    expectRoundTrip<ChannelState>("ChannelState");
    expectRoundTrip<VideoState>("VideoState");
    expectRoundTrip<InputState>("InputState");
    expectRoundTrip<AudioState>("AudioState");
    expectRoundTrip<ClipboardState>("ClipboardState");
    expectRoundTrip<TransferState>("TransferState");
    expectRoundTrip<HIDState>("HIDState");
    expectRoundTrip<VirtualScreenState>("VirtualScreenState");
    expectRoundTrip<PermissionState>("PermissionState");
    expectRoundTrip<LocalDragPhase>("LocalDragPhase");
}

TEST(StateValues, SessionStateTextsSettledAndStreamingSets) {
    struct Case {
        SessionState state;
        const char* raw;
        const char* display;
        bool settled;
        bool streaming;
    };
    const Case cases[] = {
        {SessionState::idle, "IDLE", "未连接", true, false},
        {SessionState::discovering, "DISCOVERING", "发现中", true, false},
        {SessionState::peerFound, "PEER_FOUND", "发现远端", true, false},
        {SessionState::connectingController, "CONNECTING_CONTROLLER", "连接中", false, false},
        {SessionState::connectingControlled, "CONNECTING_CONTROLLED", "连接中", false, false},
        {SessionState::waitingFirstVideo, "WAITING_FIRST_VIDEO", "等待首帧", false, false},
        {SessionState::connectedController, "CONNECTED_CONTROLLER", "主控", false, true},
        {SessionState::connectedControlled, "CONNECTED_CONTROLLED", "被控", false, true},
        {SessionState::disconnecting, "DISCONNECTING", "断开中", false, false},
        {SessionState::reconnecting, "RECONNECTING", "重连中", false, true},
        {SessionState::error, "ERROR", "错误", true, false},
    };
    ASSERT_EQ(std::size(cases), EnumTraits<SessionState>::rawValues.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.state), c.raw);
        EXPECT_EQ(displayName(c.state), c.display);
        EXPECT_EQ(isSettled(c.state), c.settled);
        EXPECT_EQ(isStreaming(c.state), c.streaming);
    }
}

TEST(StateValues, ParsingIsExactAndCaseSensitive) {
    EXPECT_EQ(fromRawValue<SessionState>("IDLE"), SessionState::idle);
    for (const char* text : {"idle", "Idle", "IDLE ", " IDLE", "", "PEERFOUND"}) {
        EXPECT_EQ(fromRawValue<SessionState>(text), std::nullopt) << '"' << text << '"';
    }
    EXPECT_EQ(fromRawValue<SessionRole>("CONTROLLED"), SessionRole::controlled);
    EXPECT_EQ(fromRawValue<SessionRole>("controlled"), std::nullopt);
    EXPECT_EQ(fromRawValue<VirtualScreenState>("up"), VirtualScreenState::up);
    EXPECT_EQ(fromRawValue<DeviceState>("WaitingForDevice"), std::nullopt);
    EXPECT_EQ(fromRawValue<LocalDragPhase>("waitingack"), std::nullopt);
}

TEST(StateValues, TextsThatDifferFromAPlainPattern) {
    EXPECT_EQ(rawValue(SessionRole::none), "NONE");
    EXPECT_EQ(rawValue(DeviceState::waitingForDevice), "waitingForDevice");
    EXPECT_EQ(rawValue(VirtualScreenState::up), "up");
    EXPECT_EQ(rawValue(TransferState::cancelled), "cancelled");
    EXPECT_EQ(rawValue(HIDState::unavailable), "unavailable");
}

TEST(StateValues, LocalDragPhaseRawValuesAndLabels) {
    struct Case {
        LocalDragPhase phase;
        const char* raw;
        const char* label;
    };
    const Case cases[] = {
        {LocalDragPhase::idle, "idle", "IDLE"},
        {LocalDragPhase::scanning, "scanning", "SCAN"},
        {LocalDragPhase::captured, "captured", "CAPTURED"},
        {LocalDragPhase::threshold, "threshold", "THRESHOLD"},
        {LocalDragPhase::preparing, "preparing", "PREP"},
        {LocalDragPhase::ready, "ready", "READY"},
        {LocalDragPhase::waitingAck, "waitingAck", "WAIT ACK"},
        {LocalDragPhase::noSelection, "noSelection", "NO FILE"},
        {LocalDragPhase::suppressed, "suppressed", "TEXT EDIT"},
        {LocalDragPhase::error, "error", "ERROR"},
    };
    ASSERT_EQ(std::size(cases), EnumTraits<LocalDragPhase>::rawValues.size());
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.phase), c.raw);
        EXPECT_EQ(displayLabel(c.phase), c.label) << c.raw;
    }
}

TEST(StateValues, SessionGenerationEqualityAndHash) {
    EXPECT_EQ(SessionGeneration(0), RuntimeSnapshot::initial().generation);
    EXPECT_EQ(SessionGeneration(7), SessionGeneration(7));
    EXPECT_NE(SessionGeneration(7), SessionGeneration(8));
    EXPECT_EQ(std::hash<SessionGeneration>{}(SessionGeneration(42)),
              std::hash<SessionGeneration>{}(SessionGeneration(42)));

    std::unordered_set<SessionGeneration> generations{SessionGeneration(1), SessionGeneration(2),
                                                      SessionGeneration(1)};
    EXPECT_EQ(generations.size(), 2u);
    std::unordered_set<SessionState> states{SessionState::idle, SessionState::idle, SessionState::error};
    EXPECT_EQ(states.size(), 2u);
}

}  // namespace
}  // namespace kavro::test
