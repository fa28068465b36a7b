// What the transfer panel shows for each transfer snapshot, and its byte texts.
#include <gtest/gtest.h>

#include "ui/TransferProgressView.h"

namespace kavro::test {
namespace {

TEST(TransferPanelTest, PresentationByState) {
    using S = TransferState;
    struct Case {
        TransferSnapshot transfer;
        TransferPanelPresentation shown;
    };
    const std::vector<Case> cases = {
        {{S::preparing, "F", 0, 0}, {"准备文件传输", "F", true, 0, "正在准备文件列表…", true}},
        {{S::preparing, "F", 0, 2000}, {"准备文件传输", "F", false, 0, "0%   Zero KB / 2 KB", true}},
        {{S::transferring, "a.bin", 1500000, 3000000},
         {"文件发送中", "a.bin", false, 0.5, "50%   1.5 MB / 3 MB", true}},
        {{S::transferring, "x", 5, 0}, {"文件发送中", "x", false, 0, "0%   5 bytes / Zero KB", true}},
        {{S::transferring, "x", 300, 200},
         {"文件发送中", "x", false, 1, "100%   300 bytes / 200 bytes", true}},
        {{S::transferring, "x", 1, 200}, {"文件发送中", "x", false, 0.005, "1%   1 byte / 200 bytes", true}},
        {{S::idle, "等待传输", 0, 0}, {"文件传输", "等待传输", false, 0, "0%   Zero KB / Zero KB", false}},
        {{S::completed, "已保存到：/d", 1073741824, 1073741824},
         {"文件传输完成", "已保存到：/d", false, 1, "100%   1.07 GB", false}},
        {{S::cancelled, "传输已取消", 0, 10}, {"文件传输已取消", "传输已取消", false, 0, "已取消", false}},
        {{S::error, "boom", 0, 0}, {"文件传输失败", "boom", false, 0, "传输失败", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transferPanelPresentation(c.transfer), c.shown)
            << c.transfer.displayName << " " << rawString(c.transfer.state);
    }
}

TEST(TransferPanelTest, ByteTexts) {
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "Zero KB"},      {1, "1 byte"},       {999, "999 bytes"},      {1000, "1 KB"},
        {1499, "1 KB"},      {1500, "2 KB"},      {999499, "999 KB"},      {999500, "1 MB"},
        {1260000, "1.3 MB"}, {40960000, "41 MB"}, {1073741824, "1.07 GB"}, {5000000000000, "5 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

}  // namespace
}  // namespace kavro::test
