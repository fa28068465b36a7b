#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "video_receive/drawing/RowBandWorkers.h"

namespace kavro::test {

// Runs back to back, each with its own work and more bands than threads: every
// row is worked exactly once, by its own run, and the run returns only then.
TEST(RowBandWorkersTest, EveryRowOnceByItsOwnRunAcrossManyRuns) {
    RowBandWorkers workers(4);
    for (int run = 0; run < 300; ++run) {
        const int rows = 1 + run * 7 % 500;
        std::vector<std::atomic<int>> visits(rows);
        std::atomic<int> calls = 0;
        workers.run(
            rows,
            [&](int begin, int end) {
                ++calls;
                for (int y = begin; y < end; ++y) visits[y] += 1;
            },
            4);
        for (int y = 0; y < rows; ++y) ASSERT_EQ(visits[y].load(), 1) << "run " << run << " row " << y;
        EXPECT_LE(calls.load(), 16);
    }
}

}  // namespace kavro::test
