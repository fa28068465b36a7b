// Codec cost per frame on desktop-like pictures: the four-tile JPEG container
// (encode and decode, 1080p and 4K, four tiles at once; a frame with one changed
// quadrant against a full encode of the same frames) and the H.264 engine at
// 1080p for several x264 settings, each reporting the profile it produced.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "platform/PixelConversion.h"
#include "platform/linux/X264Compression.h"
#include "support/VideoTestFrames.h"
#include "wire/MF444Codec.h"

namespace {

using namespace kavro;

constexpr int framesInCycle = 8;

// A scrolling desktop: every frame differs from the one before, as a moving window does.
std::vector<PixelBufferRef> desktopFrames(int width, int height, bool nv12) {
    std::vector<PixelBufferRef> frames;
    for (int i = 0; i < framesInCycle; ++i) {
        frames.push_back(nv12 ? test::makeDesktopFrameNV12(width, height, 12 * i)
                              : test::makeDesktopFrame(width, height, 12 * i));
    }
    return frames;
}

void BM_FourTileEncode(benchmark::State& state) {
    const auto frames =
        desktopFrames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false);
    size_t bytes = 0;
    size_t index = 0;
    for (auto _ : state) {
        auto container = mf444EncodePixelBuffer(frames[index++ % frames.size()].get(), mf444EncoderQuality);
        if (!container) state.SkipWithError("encode failed");
        bytes += container ? container->size() : 0;
        benchmark::DoNotOptimize(container);
    }
    state.counters["KiB_per_frame"] =
        static_cast<double>(bytes) / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FourTileEncode)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two 1080p desktops that differ only in a window-sized part of the top-left
// quadrant, shown in turn: every frame changes that part and nothing else.
// Arg 0: the frames encoded whole (all four tiles compressed); arg 1: the tile
// cache told which tiles changed (one compressed, three kept). CPU time is the
// whole process's (all tile threads); real time is what one frame waits.
void BM_FourTileEncodeOneQuadrantChanged(benchmark::State& state) {
    constexpr int width = 1920, height = 1080;
    const PixelRegion window{160, 120, 640, 360};
    const auto first = test::makeDesktopFrame(width, height);
    const auto other = test::makeDesktopFrame(width, height, 40);
    auto second = test::copyBGRAFrame(*first);
    for (int64_t y = window.y; y < window.y + window.height; ++y) {
        std::memcpy(second->data(0) + y * second->pitch(0) + window.x * 4,
                    other->data(0) + y * other->pitch(0) + window.x * 4,
                    static_cast<size_t>(window.width) * 4);
    }
    const bool keepTiles = state.range(0) != 0;
    const MF444TileSet changed =
        keepTiles ? mf444TilesTouched(width, height, std::vector<PixelRegion>{window}) : mf444AllTiles;
    MF444TileCache cache;
    if (!cache.encode(first.get(), mf444EncoderQuality, mf444AllTiles)) state.SkipWithError("encode failed");
    size_t bytes = 0;
    size_t index = 0;
    for (auto _ : state) {
        const auto& frame = index++ % 2 ? first : second;
        auto container = cache.encode(frame.get(), mf444EncoderQuality, changed);
        if (!container) state.SkipWithError("encode failed");
        bytes += container ? container->size() : 0;
        benchmark::DoNotOptimize(container);
    }
    state.counters["KiB_per_frame"] =
        static_cast<double>(bytes) / 1024.0 / static_cast<double>(state.iterations());
    state.SetLabel(keepTiles ? "1 tile compressed, 3 kept" : "4 tiles compressed");
}
BENCHMARK(BM_FourTileEncodeOneQuadrantChanged)
    ->ArgName("keep_tiles")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// From a 1080p screen image (BGRX, the X server's fourth byte 0) to a container:
// arg 0 makes the BGRA frame as capture does (ScreenImageConverter: the copy and
// opaque alpha), arg 1 copies the rows alone, which the encoder is content with
// since it never reads alpha. The difference is what alpha costs capture.
void BM_FourTileFromScreenImage(benchmark::State& state) {
    constexpr int width = 1920, height = 1080;
    auto screen = test::makeDesktopFrame(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) screen->data(0)[y * screen->pitch(0) + x * 4 + 3] = 0;
    }
    auto frame = PixelBuffer::make(PixelFormat::bgra, width, height);
    platform::ScreenImageConverter converter;
    const bool alphaPass = state.range(0) == 0;
    MF444TileCache cache;
    for (auto _ : state) {
        if (alphaPass) {
            converter.convert(screen->data(0), screen->pitch(0), width, height, *frame);
        } else {
            for (int y = 0; y < height; ++y) {
                std::memcpy(frame->data(0) + y * frame->pitch(0), screen->data(0) + y * screen->pitch(0),
                            static_cast<size_t>(width) * 4);
            }
        }
        auto container = cache.encode(frame.get(), mf444EncoderQuality, mf444AllTiles);
        if (!container) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(container);
    }
    state.SetLabel(alphaPass ? "capture's conversion + encode" : "row copy + encode");
}
BENCHMARK(BM_FourTileFromScreenImage)
    ->ArgName("copy_only")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FourTileDecode(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    std::vector<Bytes> containers;
    for (const auto& frame : desktopFrames(width, height, false)) {
        containers.push_back(*mf444EncodePixelBuffer(frame.get(), mf444EncoderQuality));
    }
    // As the decoder service does: output buffers come back to a pool once presented.
    PixelBufferPool pool(PixelFormat::bgra, width, height);
    size_t index = 0;
    for (auto _ : state) {
        auto picture =
            mf444DecodeToPixelBuffer(containers[index++ % containers.size()], width, height, nullptr, &pool);
        if (!picture) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_FourTileDecode)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void runH264Encode(benchmark::State& state, platform::X264Tuning tuning) {
    constexpr int width = 1920;
    constexpr int height = 1080;
    constexpr int fps = 30;
    const auto frames = desktopFrames(width, height, true);
    int profile = 0;
    size_t bytes = 0;
    size_t outputs = 0;
    platform::X264CompressionFactory factory(tuning);
    auto creation =
        factory.createSession({width, height, pixelFormat420f, true},
                              [&](int32_t, uint32_t, std::optional<platform::H264EncodedSample> sample) {
                                  if (!sample || !sample->dataBuffer) return;
                                  ++outputs;
                                  bytes += sample->dataBuffer->size();
                                  const auto& sets = sample->formatDescription->parameterSets;
                                  if (!sets.empty() && sets[0].size() > 1) profile = sets[0][1];
                              });
    auto& session = *creation.session;
    using P = platform::H264CompressionProperty;
    session.setProperty(P::averageBitRate, int64_t{80000000});
    session.setProperty(P::expectedFrameRate, int64_t{fps});
    session.setProperty(P::maxKeyFrameInterval, int64_t{fps});
    session.setProperty(P::maxKeyFrameIntervalDuration, 1.0);
    if (session.prepareToEncodeFrames() != 0) state.SkipWithError("prepare failed");
    int64_t frameNumber = 0;
    for (auto _ : state) {
        const auto& frame = frames[static_cast<size_t>(frameNumber) % frames.size()];
        if (session.encodeFrame(frame, {frameNumber, fps}, {1, fps}, false) != 0)
            state.SkipWithError("encode failed");
        ++frameNumber;
    }
    session.invalidate();
    state.counters["profile_idc"] = profile;  // 100 = High, 66 = Baseline
    state.counters["delayed_outputs"] =
        static_cast<double>(state.iterations()) - static_cast<double>(outputs);
    state.counters["kbit_per_frame"] =
        static_cast<double>(bytes) * 8 / 1000.0 / static_cast<double>(state.iterations());
}

void registerH264Benchmarks() {
    struct Variant {
        const char* name;
        platform::X264Tuning tuning;
    };
    const Variant variants[] = {
        {"default", platform::X264Tuning{}},
        {"ultrafast_8x8_2threads", {"ultrafast", true, std::nullopt, 2}},
        {"ultrafast_8x8_auto_threads", {"ultrafast", true, std::nullopt, 0}},
        {"ultrafast_8x8_cabac", {"ultrafast", true, true, 4}},
        {"ultrafast_plain_baseline", {"ultrafast", std::nullopt, std::nullopt, 4}},
        {"superfast", {"superfast", std::nullopt, std::nullopt, 4}},
        {"veryfast", {"veryfast", std::nullopt, std::nullopt, 4}},
    };
    for (const auto& variant : variants) {
        benchmark::RegisterBenchmark(
            (std::string("BM_H264Encode1080p/") + variant.name).c_str(),
            [tuning = variant.tuning](benchmark::State& state) { runH264Encode(state, tuning); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerH264Benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
