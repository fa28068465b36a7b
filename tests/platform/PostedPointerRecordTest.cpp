// Which observed pointer events the posted-pointer record owns: by kind,
// button, where the pointer was when read, and how long ago it was posted;
// each posted event answers once, and the record stays bounded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/PostedPointerRecord.h"
#include "support/ManualExecutor.h"

namespace kavro::test {
namespace {

using Record = platform::PostedPointerRecord;
using Kind = Record::Kind;
using Position = Record::Position;

struct Posted {
    double at = 0;  // seconds after the start
    Kind kind = Kind::press;
    int button = 1;
    std::optional<Position> position;
};
struct Observed {
    double at = 0;
    Kind kind = Kind::press;
    int button = 1;
    Position pointer;
    bool ours = false;
};
struct Case {
    std::string name;
    std::vector<Posted> posted;
    std::vector<Observed> observed;
};

TEST(PostedPointerRecordTest, ObservedEventsAreOursOnlyWhenPostedHereRecentlyAndWhereThePointerIs) {
    const Position p{10, 20}, q{30, 40}, elsewhere{500, 400};
    const std::vector<Case> cases = {
        {"nothing posted: another client's press", {}, {{0.1, Kind::press, 1, p, false}}},
        {"our press where it was posted", {{0, Kind::press, 1, p}}, {{0.01, Kind::press, 1, p, true}}},
        {"our press answers once",
         {{0, Kind::press, 1, p}},
         {{0.01, Kind::press, 1, p, true}, {0.02, Kind::press, 1, p, false}}},
        {"another button", {{0, Kind::press, 1, p}}, {{0.01, Kind::press, 3, p, false}}},
        {"a release is no press", {{0, Kind::press, 1, p}}, {{0.01, Kind::release, 1, p, false}}},
        {"read after our own later move",
         {{0, Kind::press, 1, p}, {0.005, Kind::motion, 0, q}},
         {{0.01, Kind::press, 1, q, true}}},
        {"the pointer was moved by someone else",
         {{0, Kind::press, 1, p}, {0.005, Kind::motion, 0, q}},
         {{0.01, Kind::press, 1, elsewhere, false}}},
        {"a move before the press does not cover it",
         {{0, Kind::motion, 0, q}, {0.005, Kind::press, 1, p}},
         {{0.01, Kind::press, 1, q, false}}},
        {"posted too long ago", {{0, Kind::press, 1, p}}, {{1.5, Kind::press, 1, p, false}}},
        {"just inside the window", {{0, Kind::press, 1, p}}, {{0.9, Kind::press, 1, p, true}}},
        {"posted where the pointer was",
         {{0, Kind::release, 1, std::nullopt}},
         {{0.01, Kind::release, 1, elsewhere, true}}},
        {"a drag: press, moves and release, in order",
         {{0, Kind::press, 1, p},
          {0.01, Kind::motion, 0, q},
          {0.02, Kind::motion, 0, elsewhere},
          {0.03, Kind::release, 1, elsewhere}},
         {{0.04, Kind::press, 1, elsewhere, true},
          {0.04, Kind::motion, 0, elsewhere, true},
          {0.04, Kind::motion, 0, elsewhere, true},
          {0.04, Kind::release, 1, elsewhere, true},
          {0.05, Kind::motion, 0, elsewhere, false}}},
        {"a click and a press read late answer in order, each once",
         {{0, Kind::press, 1, p}, {0.01, Kind::release, 1, p}, {0.02, Kind::press, 1, q}},
         {{0.03, Kind::press, 1, q, true},
          {0.03, Kind::release, 1, q, true},
          {0.03, Kind::press, 1, q, true},
          {0.04, Kind::press, 1, q, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock(100);
        Record record(clock);
        std::vector<Posted> posted = c.posted;
        std::vector<Observed> observed = c.observed;
        // Both in time order, posts first at equal times.
        size_t next = 0;
        for (const auto& seen : observed) {
            while (next < posted.size() && posted[next].at <= seen.at) {
                clock.set(100 + posted[next].at);
                record.notePosted(posted[next].kind, posted[next].button, posted[next].position);
                ++next;
            }
            clock.set(100 + seen.at);
            EXPECT_EQ(record.matchObserved(seen.kind, seen.button, seen.pointer), seen.ours)
                << "at " << seen.at << " pointer " << seen.pointer.x << "," << seen.pointer.y;
        }
    }
}

TEST(PostedPointerRecordTest, APeerThatPostsWithoutEndKeepsTheRecordBounded) {
    ManualClock clock(100);
    Record record(clock);
    for (int i = 0; i < int(Record::capacity) * 3; ++i) record.notePosted(Kind::motion, 0, Position{i, i});
    EXPECT_EQ(record.size(), Record::capacity);
    // The oldest went first: the newest still answer.
    const int last = int(Record::capacity) * 3 - 1;
    EXPECT_TRUE(record.matchObserved(Kind::motion, 0, {last, last}));
    EXPECT_FALSE(record.matchObserved(Kind::motion, 0, {0, 0}));
    // And the window empties it.
    clock.advance(Record::windowSeconds + 0.1);
    record.notePosted(Kind::press, 1, Position{1, 1});
    EXPECT_EQ(record.size(), 1u);
}

}  // namespace
}  // namespace kavro::test
