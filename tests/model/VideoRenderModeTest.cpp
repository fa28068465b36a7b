#include <gtest/gtest.h>

#include <set>

#include "model/VideoRenderMode.h"
#include "model/VideoViewportSnapshot.h"

namespace kavro::test {

TEST(VideoRenderModeTest, DeclarationOrderRawTextsAndTextsOfSampledModes) {
    struct Case {
        size_t index;
        VideoRenderMode mode;
        const char* raw;
        const char* label;
        const char* title;
        const char* detail;
    };
    const Case cases[] = {
        {0, VideoRenderMode::originalSize, "original-size", "1:1", "原尺寸 1:1",
         "物理像素 1:1；超出窗口的画面会裁剪"},
        {1, VideoRenderMode::stretchFill, "stretch-fill", "LANCZOS+锐化", "满窗·当前清晰",
         "当前满窗算法：Lanczos 缩放并动态锐化"},
        {10, VideoRenderMode::stretchArea2, "stretch-area-2x2", "面积2×2", "满窗·面积采样 2×2",
         "每个目标像素取 2×2 足迹采样平均；强调抗混叠"},
        {32, VideoRenderMode::stretchLimitedToFull, "stretch-limited-to-full", "16-235转全幅",
         "满窗·16–235 转 0–255（诊断）",
         "把 16–235 名义视频范围映射到 0–255；用于确认 YUV 范围解释是否导致画面发灰"},
        {36, VideoRenderMode::stretchDirectSRGBContrast, "stretch-direct-srgb-contrast", "直接sRGB+对比",
         "满窗·直接 sRGB + 对比度", "直接 sRGB 输出后叠加 1.12 对比度，用于测试色彩管理与对比度的组合影响"},
    };
    const auto& all = allVideoRenderModes();
    ASSERT_EQ(all.size(), 37u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(all[c.index], c.mode);
        EXPECT_EQ(rawValue(c.mode), c.raw);
        EXPECT_EQ(shortLabel(c.mode), c.label);
        EXPECT_EQ(menuTitle(c.mode), c.title);
        EXPECT_EQ(detail(c.mode), c.detail);
    }
}

TEST(VideoRenderModeTest, EveryModeHasDistinctTextsAndRoundTripsThroughItsRawText) {
    std::set<std::string_view> raws, labels, titles, details;
    for (auto mode : allVideoRenderModes()) {
        EXPECT_EQ(fromRawValue<VideoRenderMode>(rawValue(mode)), mode);
        raws.insert(rawValue(mode));
        labels.insert(shortLabel(mode));
        titles.insert(menuTitle(mode));
        details.insert(detail(mode));
    }
    EXPECT_EQ(raws.size(), 37u);
    EXPECT_EQ(labels.size(), 37u);
    EXPECT_EQ(titles.size(), 37u);
    EXPECT_EQ(details.size(), 37u);
}

TEST(VideoRenderModeTest, OnlyExactRawTextsMakeAMode) {
    EXPECT_EQ(fromRawValue<VideoRenderMode>("stretch-fill"), VideoRenderMode::stretchFill);
    EXPECT_EQ(fromRawValue<VideoRenderMode>("stretch-direct-srgb"), VideoRenderMode::stretchDirectSRGB);
    for (const char* text :
         {"", "stretch", "stretch-fill-x", "Stretch-Fill", "stretch-direct-srgb-", "stretchFill"}) {
        EXPECT_EQ(fromRawValue<VideoRenderMode>(text), std::nullopt) << text;
    }
}

TEST(VideoViewportSnapshotTest, ValidOnlyWithPositiveSizesAndRectangles) {
    VideoViewportSnapshot valid;
    valid.sourceSize = {1920, 1080};
    valid.drawableSize = {1600, 900};
    valid.destinationRect = {0, 0, 1600, 900};
    valid.visibleSourceRect = {0, 0, 1920, 1080};
    EXPECT_TRUE(valid.isValid());

    auto reset = VideoViewportSnapshot::reset(VideoRenderMode::stretchNearest);
    EXPECT_FALSE(reset.isValid());
    EXPECT_EQ(reset.mode, VideoRenderMode::stretchNearest);
    EXPECT_EQ(reset.backingScaleFactor, 1.0);

    auto zeroWidthRect = valid;
    zeroWidthRect.visibleSourceRect.width = 0;
    EXPECT_FALSE(zeroWidthRect.isValid());
    auto negativeDrawable = valid;
    negativeDrawable.drawableSize.height = -1;
    EXPECT_FALSE(negativeDrawable.isValid());

    auto otherMode = valid;
    otherMode.mode = VideoRenderMode::stretchSmooth;
    EXPECT_NE(otherMode, valid);
    auto otherScale = valid;
    otherScale.backingScaleFactor = 2.0;
    EXPECT_NE(otherScale, valid);
}

}  // namespace kavro::test
