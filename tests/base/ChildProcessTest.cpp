#include <gtest/gtest.h>

#include <chrono>

#include "support/ChildProcess.h"

namespace kavro::test {
namespace {

TEST(ChildProcessTest, FinishKeepsTheLastOutputAndDoesNotWaitForAGrandchildHoldingThePipe) {
    // The background sleep inherits the output pipe and outlives its parent by a minute.
    ChildProcess child({"/bin/sh", "-c", "sleep 60 & echo last words; exit 7"}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("last words", 60));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(child.finish(), 7);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(50));
    EXPECT_EQ(child.transcript(), "last words\n");
}

}  // namespace
}  // namespace kavro::test
