#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/InputPacketQueue.h"

namespace kavro::test {
namespace {

using testing::ElementsAreArray;

InputPacket move(int32_t x) {
    return {1, x, x, 0, 0};
}
InputPacket keyDown(int32_t scan) {
    return {4, scan, 0, 0x41, 1};
}
const InputPacket button{2, 0, 0, 0, 1};
const InputPacket keyStateSync{5, 0, 0, 3, 8};

TEST(InputPacketQueueTest, MovesCoalesceAndStateRecordsPurgeThem) {
    struct Case {
        std::string name;
        std::vector<InputPacket> queued;
        std::vector<InputPacket> batch;
        bool priority;
        std::vector<InputPacket> expected;
    };
    const std::vector<Case> cases = {
        {"a move replaces the last queued move", {move(1)}, {move(2)}, false, {move(2)}},
        {"only the last one", {keyDown(1), move(1)}, {move(2), button}, false, {keyDown(1), move(2), button}},
        {"a move after a key is kept",
         {move(1), keyDown(1)},
         {move(2)},
         false,
         {move(1), keyDown(1), move(2)}},
        {"moves of one batch collapse", {}, {move(1), move(2), move(3)}, false, {move(3)}},
        {"priority state purges every move",
         {move(1), keyDown(1), move(2)},
         {keyStateSync},
         true,
         {keyDown(1), keyStateSync}},
        {"priority moves alone purge nothing", {move(1)}, {move(2)}, true, {move(1), move(2)}},
        {"priority batches are not coalesced",
         {},
         {move(1), move(2), keyStateSync},
         true,
         {move(1), move(2), keyStateSync}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputPacketQueue queue;
        queue.replace(c.queued);
        queue.enqueue(c.batch, c.priority);
        EXPECT_THAT(queue.packets(), ElementsAreArray(c.expected));
    }
}

TEST(InputPacketQueueTest, TheBoundDropsMovesFirstThenTheOldest) {
    InputPacketQueue queue;
    std::vector<InputPacket> keys;
    for (int i = 0; i < 600; ++i) keys.push_back(keyDown(i));
    queue.enqueue(keys, false);
    ASSERT_EQ(queue.size(), 512u);
    EXPECT_EQ(queue.packets().front(), keyDown(88));
    EXPECT_EQ(queue.packets().back(), keyDown(599));

    // Moves among them go first, oldest first, whatever their place.
    InputPacketQueue mixed;
    std::vector<InputPacket> batch;
    for (int i = 0; i < 510; ++i) batch.push_back(i % 2 ? keyDown(i) : move(i));
    mixed.enqueue(batch, true);
    std::vector<InputPacket> more;
    for (int i = 0; i < 100; ++i) more.push_back(keyDown(1000 + i));
    mixed.enqueue(more, false);
    ASSERT_EQ(mixed.size(), 512u);
    const auto packets = mixed.packets();
    EXPECT_EQ(packets.front(), keyDown(1));
    // The 98 oldest moves are gone.
    EXPECT_EQ(
        *std::find_if(packets.begin(), packets.end(), [](const InputPacket& p) { return p.rawType == 1; }),
        move(196));
    EXPECT_EQ(packets.back(), keyDown(1099));
    EXPECT_EQ(
        std::count_if(packets.begin(), packets.end(), [](const InputPacket& p) { return p.rawType == 1; }),
        255 - 98);

    // A replacement keeps its first 512; an empty one empties.
    std::vector<InputPacket> many;
    for (int i = 0; i < 700; ++i) many.push_back(keyDown(i));
    queue.replace(many);
    EXPECT_EQ(queue.size(), 512u);
    EXPECT_EQ(queue.packets().back(), keyDown(511));
    queue.replace({});
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace kavro::test
