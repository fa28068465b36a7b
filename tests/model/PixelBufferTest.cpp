#include <gtest/gtest.h>

#include <thread>

#include "model/PixelBuffer.h"

namespace kavro::test {
namespace {

TEST(PixelBufferTest, LayoutsHaveAlignedPitchesAndHalfSizeChroma) {
    auto bgra = PixelBufferLayout::of(PixelFormat::bgra, 1366, 768);
    EXPECT_EQ(bgra.pitches, (std::vector<size_t>{5504}));  // 1366*4 = 5464 rounded to 64
    EXPECT_EQ(bgra.totalBytes, 5504u * 768);

    auto nv12 = PixelBufferLayout::of(PixelFormat::nv12, 1366, 767);
    EXPECT_EQ(nv12.pitches, (std::vector<size_t>{1408, 1408}));
    EXPECT_EQ(nv12.widths, (std::vector<int>{1366, 683}));
    EXPECT_EQ(nv12.heights, (std::vector<int>{767, 384}));
    EXPECT_EQ(nv12.offsets[1], 1408u * 767);

    auto buffer = PixelBuffer::make(PixelFormat::nv12, 64, 32);
    ASSERT_EQ(buffer->planeCount(), 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data(0)) % 64, 0u);
    EXPECT_EQ(buffer->data(1), buffer->data(0) + 64 * 32);
}

TEST(PixelBufferTest, PoolReusesReturnedMemoryAndSurvivesBeingDroppedFirst) {
    auto pool = std::make_unique<PixelBufferPool>(PixelFormat::bgra, 32, 16, 2);
    uint8_t* first;
    {
        auto a = pool->acquire();
        first = a->data();
        a->data()[0] = 7;
    }
    EXPECT_EQ(pool->idleCount(), 1u);
    auto again = pool->acquire();
    EXPECT_EQ(again->data(), first);
    auto b = pool->acquire();
    auto c = pool->acquire();
    EXPECT_EQ(pool->allocationCount(), 3u);
    b.reset();
    c.reset();
    again.reset();
    EXPECT_EQ(pool->idleCount(), 2u);  // capacity bounds what is kept

    auto outliving = pool->acquire();
    pool.reset();
    outliving->data()[0] = 1;  // still valid; freed when released
    outliving.reset();
}

TEST(PixelBufferTest, PoolIsSafeAcrossThreads) {
    PixelBufferPool pool(PixelFormat::nv12, 16, 16, 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                auto buffer = pool.acquire();
                buffer->data(1)[0] = static_cast<uint8_t>(i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(pool.allocationCount(), 8u);
}

}  // namespace
}  // namespace kavro::test
