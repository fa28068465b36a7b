#include <gtest/gtest.h>

#include "discovery/VideoVisibilityGate.h"

namespace kavro::test {

namespace {

using Outcome = VideoVisibilityGate::Outcome;
const std::string C = "10.0.0.2";
const std::string other = "10.0.0.9";

struct Report {
    std::string address;
    uint64_t sequence;
    bool hidden;
    double now;
    Outcome expected;
};

void play(VideoVisibilityGate& gate, const std::vector<Report>& reports) {
    for (const auto& r : reports) {
        EXPECT_EQ(gate.recordVisibilityReport(r.address, r.sequence, r.hidden, r.now), r.expected)
            << r.address << " seq=" << r.sequence << " hidden=" << r.hidden << " at " << r.now;
    }
}

}  // namespace

TEST(VideoVisibilityGateTest, ActivePeerWithoutBaseline) {
    VideoVisibilityGate gate;
    EXPECT_FALSE(gate.setActivePeer(C, 100.0));
    play(gate, {
                   {C, 1, false, 100.1, Outcome::delivered},
                   {C, 1, false, 100.2, Outcome::duplicate},
                   {C, 1, true, 100.3, Outcome::rejected},
                   {C, 2, true, 100.4, Outcome::delivered},
                   {C, 1, false, 100.5, Outcome::rejected},
                   {other, 9, false, 100.6, Outcome::rejected},
               });
    // The foreign report is remembered for its address all the same.
    EXPECT_EQ(gate.observation(other), (VideoVisibilityGate::VisibilityObservation{9, false, 100.6}));
}

TEST(VideoVisibilityGateTest, RecentReportBecomesTheBaseline) {
    VideoVisibilityGate gate;
    play(gate, {{C, 7, true, 98.0, Outcome::rejected}});
    auto baseline = gate.setActivePeer(C, 100.0);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->viewSequence, 7u);
    EXPECT_TRUE(baseline->hidden);
    EXPECT_DOUBLE_EQ(baseline->ageSeconds, 2.0);
    play(gate, {
                   {C, 7, true, 100.1, Outcome::duplicate},
                   {C, 7, false, 100.2, Outcome::rejected},
                   {C, 8, false, 100.3, Outcome::delivered},
               });
    // Setting the same peer again keeps the state and has no baseline.
    EXPECT_FALSE(gate.setActivePeer(C, 101.0));
    EXPECT_EQ(gate.lastViewSequence(), 8u);
}

TEST(VideoVisibilityGateTest, StaleReportIsForgotten) {
    VideoVisibilityGate gate;
    play(gate, {{C, 7, true, 94.0, Outcome::rejected}});
    EXPECT_FALSE(gate.setActivePeer(C, 100.0));
    EXPECT_FALSE(gate.observation(C));
    play(gate, {{C, 7, true, 100.1, Outcome::delivered}});
}

TEST(VideoVisibilityGateTest, ForeignContradictionKeepsTheRememberedReportUntilStale) {
    VideoVisibilityGate gate;
    play(gate, {
                   {other, 4, false, 10.0, Outcome::rejected},
                   {other, 4, true, 12.0, Outcome::rejected},
               });
    EXPECT_EQ(gate.observation(other), (VideoVisibilityGate::VisibilityObservation{4, false, 10.0}));
    play(gate, {{other, 4, true, 15.5, Outcome::rejected}});
    EXPECT_EQ(gate.observation(other), (VideoVisibilityGate::VisibilityObservation{4, true, 15.5}));
}

TEST(VideoVisibilityGateTest, ClearingTheActivePeerResets) {
    VideoVisibilityGate gate;
    gate.setActivePeer(C, 1.0);
    play(gate, {{C, 3, true, 1.1, Outcome::delivered}});
    gate.setActivePeer(std::nullopt, 2.0);
    EXPECT_EQ(gate.lastViewSequence(), 0u);
    EXPECT_FALSE(gate.lastHidden());
    EXPECT_FALSE(gate.activePeer());
    play(gate, {{C, 4, true, 2.1, Outcome::rejected}});
}

TEST(VideoVisibilityGateTest, QualitySequences) {
    VideoVisibilityGate gate;
    EXPECT_FALSE(gate.acceptQualitySequence(C, 5));
    gate.setActivePeer(C, 1.0);
    struct Case {
        std::string address;
        uint64_t sequence;
        bool accepted;
    };
    const Case cases[] = {{C, 0, false}, {C, 5, true},      {C, 5, true},
                          {C, 4, false}, {other, 9, false}, {C, 6, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(gate.acceptQualitySequence(c.address, c.sequence), c.accepted)
            << c.address << " " << c.sequence;
    }
    // A new session with the same peer continues from its highest sequence.
    gate.setActivePeer(std::nullopt, 2.0);
    gate.setActivePeer(C, 3.0);
    EXPECT_FALSE(gate.acceptQualitySequence(C, 5));
}

}  // namespace kavro::test
