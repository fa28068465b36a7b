#include "model/VideoRenderMode.h"

namespace kavro {

namespace {

struct ModeTexts {
    std::string_view shortLabel;
    std::string_view menuTitle;
    std::string_view detail;
};

constexpr auto modeTexts = enumTable<VideoRenderMode, ModeTexts>({
    {"1:1", "原尺寸 1:1", "物理像素 1:1；超出窗口的画面会裁剪"},
    {"LANCZOS+锐化", "满窗·当前清晰", "当前满窗算法：Lanczos 缩放并动态锐化"},
    {"LANCZOS", "满窗·Lanczos 无锐化", "Lanczos 缩放，不增加锐化和对比度"},
    {"平滑", "满窗·平滑缩放", "平滑仿射缩放，不增加锐化"},
    {"最近邻", "满窗·最近邻", "最近邻点采样，用于判断插值造成的发虚程度"},
    {"等比裁切", "满窗·等比裁切", "保持远端宽高比并铺满窗口；会裁掉部分边缘"},
    {"多级LANCZOS", "满窗·多级 Lanczos", "先逐级缩小，再精确缩放到窗口；减少一次深度缩小的混叠"},
    {"多级+轻锐化", "满窗·多级 Lanczos + 轻锐化", "多级 Lanczos 后增加低强度 Unsharp Mask"},
    {"双三次锐利", "满窗·双三次锐利", "Catmull-Rom 双三次；边缘较硬，但可能出现轻微振铃"},
    {"双三次均衡", "满窗·双三次均衡", "Mitchell-Netravali 双三次；在清晰度与振铃间取平衡"},
    {"面积2×2", "满窗·面积采样 2×2", "每个目标像素取 2×2 足迹采样平均；强调抗混叠"},
    {"面积4×4", "满窗·面积采样 4×4", "每个目标像素取 4×4 足迹采样平均；更强抗混叠但可能偏柔"},
    {"面积2×2+锐化", "满窗·面积 2×2 + 轻锐化", "2×2 面积采样后增加低强度 Unsharp Mask"},
    {"Gamma-LANCZOS", "满窗·Gamma 空间 Lanczos",
     "在 Gamma 编码空间执行 Lanczos，比较文字边缘是否比线性光缩放更硬"},
    {"Gamma+锐化", "满窗·Gamma Lanczos + 轻锐化", "Gamma 空间 Lanczos 后增加低强度 Unsharp Mask"},
    {"双三次Hermite", "满窗·双三次 Hermite", "B=0、C=0 的 Hermite 型双三次，减少振铃并保持较硬边缘"},
    {"双三次B样条", "满窗·双三次 B 样条", "B=1、C=0 的 B 样条双三次，重点观察平滑与细线稳定性"},
    {"面积4×4+锐化", "满窗·面积 4×4 + 轻锐化", "4×4 面积采样后增加低强度 Unsharp Mask"},
    {"整数预缩小", "满窗·整数级预缩小 + Lanczos", "先按 1/2 整数级面积预缩小，再用 Lanczos 精确到满窗尺寸"},
    {"整数预缩小+锐化", "满窗·整数级预缩小 + 轻锐化", "整数级面积预缩小 + Lanczos 后再轻度锐化"},
    {"像素中心线性", "满窗·像素中心双线性", "显式按源/目标像素中心对齐做双线性采样，测试半像素偏移问题"},
    {"弱去彩边", "满窗·弱 ClearType 去彩边", "对高频彩色边缘做弱去色边，重点测试 ClearType 彩边造成的发虚"},
    {"强去彩边", "满窗·强 ClearType 去彩边", "对高频彩色边缘做更强去色边，可能影响彩色图标，仅用于比较"},
    {"灰度文字", "满窗·灰度文字增强（诊断）", "整幅画面转灰度后缩放和轻锐化；仅用于确认色度/彩边是否是主因"},
    {"桌面自适应", "满窗·桌面文字自适应", "按缩小比例自动组合整数预滤波、弱去彩边和轻锐化"},
    {"对比度1.08", "满窗·对比度 1.08", "Lanczos 后将全局对比度提高到 1.08，轻微增强黑白层次"},
    {"对比度1.15", "满窗·对比度 1.15", "Lanczos 后将全局对比度提高到 1.15，观察文字与背景分离度"},
    {"对比度1.25", "满窗·对比度 1.25", "Lanczos 后将全局对比度提高到 1.25，强对比诊断，可能损失暗部或高光"},
    {"压低黑位", "满窗·压低黑位", "轻微压低黑位并保持白位，重点观察黑字是否更实"},
    {"黑白扩展", "满窗·黑白端点扩展", "同时扩展黑位和白位，增强整个桌面的明暗跨度"},
    {"柔和S曲线", "满窗·柔和 S 曲线", "使用柔和 S 曲线增强中间调对比，减少直接线性增益的剪裁"},
    {"强S曲线", "满窗·强 S 曲线", "使用更强 S 曲线，突出文字和窗口边界，仅用于比较"},
    {"16-235转全幅", "满窗·16–235 转 0–255（诊断）",
     "把 16–235 名义视频范围映射到 0–255；用于确认 YUV 范围解释是否导致画面发灰"},
    {"局部对比度", "满窗·局部对比度增强", "使用大半径低强度反锐化增强局部明暗差，不重点强调细像素边缘"},
    {"桌面高对比", "满窗·桌面高对比组合", "整数级预缩小 + 柔和 S 曲线 + 局部对比度 + 轻锐化的组合方案"},
    {"直接sRGB", "满窗·直接 sRGB（诊断）",
     "禁用 Core Image 常规工作色彩空间，直接按 sRGB 输出；用于确认线性色彩处理是否降低观感对比度"},
    {"直接sRGB+对比", "满窗·直接 sRGB + 对比度",
     "直接 sRGB 输出后叠加 1.12 对比度，用于测试色彩管理与对比度的组合影响"},
});

size_t indexOf(VideoRenderMode mode) {
    return static_cast<size_t>(mode);
}

}  // namespace

const std::array<VideoRenderMode, enumCaseCount<VideoRenderMode>>& allVideoRenderModes() {
    static const std::array<VideoRenderMode, enumCaseCount<VideoRenderMode>> modes = [] {
        std::array<VideoRenderMode, enumCaseCount<VideoRenderMode>> all{};
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<VideoRenderMode>(i);
        return all;
    }();
    return modes;
}

std::string_view shortLabel(VideoRenderMode mode) {
    return modeTexts[indexOf(mode)].shortLabel;
}
std::string_view menuTitle(VideoRenderMode mode) {
    return modeTexts[indexOf(mode)].menuTitle;
}
std::string_view detail(VideoRenderMode mode) {
    return modeTexts[indexOf(mode)].detail;
}

}  // namespace kavro
