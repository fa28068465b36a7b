// Codec cost per frame on desktop-like pictures: the four-tile JPEG container
// (encode and decode, 1080p and 4K, four tiles at once; a frame with one changed
// quadrant against a full encode of the same frames) and the H.264 engine at
// 1080p for several x264 settings, each reporting the profile it produced;
// key frames against the other frames, encoded and decoded, for the settings
// that bear on them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "Percentile.h"
#include "base/Text.h"
#include "platform/PixelConversion.h"
#include "platform/linux/codecs/LibavcodecH264Decompression.h"
#include "platform/linux/codecs/X264Compression.h"
#include "support/ManualExecutor.h"
#include "support/VideoTestFrames.h"
#include "video_receive/H264AnnexB.h"
#include "video_send/H264Encoder.h"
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

// As the encoder sets up a session for the controller's request: 80 Mbit/s, a key frame every second.
bool prepareSession(platform::H264CompressionSession& session, int64_t fps) {
    using P = platform::H264CompressionProperty;
    session.setProperty(P::averageBitRate, int64_t{80000000});
    session.setProperty(P::expectedFrameRate, fps);
    session.setProperty(P::maxKeyFrameInterval, fps);
    session.setProperty(P::maxKeyFrameIntervalDuration, 1.0);
    return session.prepareToEncodeFrames() == 0;
}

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
    if (!prepareSession(session, fps)) state.SkipWithError("prepare failed");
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

// A still desktop where a window-sized part changes every frame, as in a
// session, with a key frame forced every tenth frame. Each access unit goes
// through the application's decoder (libavcodec, slice threads); counters
// give key frames and the others apart: encode and decode p50 in ms, size in
// KiB and luma PSNR of the decoded picture in dB.
void runH264KeyFrames(benchmark::State& state, platform::X264Tuning tuning) {
    using Clock = std::chrono::steady_clock;
    constexpr int width = 1920;
    constexpr int height = 1080;
    constexpr int fps = 30;
    const auto still = test::makeDesktopFrameNV12(width, height, 0);
    const auto moved = test::makeDesktopFrameNV12(width, height, 24);
    // The still desktop with the moved one's pixels in a 640×360 window.
    auto changed = PixelBuffer::make(PixelFormat::nv12, width, height);
    for (size_t plane = 0; plane < 2; ++plane) {
        const int rows = plane == 0 ? height : height / 2;
        for (int y = 0; y < rows; ++y) {
            const bool inWindow = y >= (plane == 0 ? 200 : 100) && y < (plane == 0 ? 560 : 280);
            const auto& source = inWindow ? *moved : *still;
            std::memcpy(changed->data(plane) + y * changed->pitch(plane),
                        still->data(plane) + y * still->pitch(plane), static_cast<size_t>(width));
            if (inWindow) {
                std::memcpy(changed->data(plane) + y * changed->pitch(plane) + 300,
                            source.data(plane) + y * source.pitch(plane) + 300, 640);
            }
        }
    }
    const PixelBufferRef frames[2] = {still, changed};

    std::optional<platform::H264EncodedSample> output;
    platform::X264CompressionFactory factory(tuning);
    auto creation =
        factory.createSession({width, height, pixelFormat420f, true},
                              [&](int32_t, uint32_t, std::optional<platform::H264EncodedSample> sample) {
                                  output = std::move(sample);
                              });
    auto& session = *creation.session;
    if (!prepareSession(session, fps)) return state.SkipWithError("prepare failed");

    platform::LibavcodecH264DecompressionFactory decompression;
    std::unique_ptr<platform::H264DecompressionSession> decoder;
    PixelBufferRef decoded;
    std::vector<double> encodeMs[2], decodeMs[2], kib[2], psnr[2];
    int64_t frameNumber = 0;
    for (auto _ : state) {
        const auto& frame = frames[frameNumber % 2];
        const bool key = frameNumber % 10 == 0;
        output.reset();
        const auto encodeStart = Clock::now();
        if (session.encodeFrame(frame, {frameNumber, fps}, {1, fps}, key) != 0 || !output ||
            !output->dataBuffer) {
            return state.SkipWithError("encode failed");
        }
        const auto encodeEnd = Clock::now();
        const auto& sets = output->formatDescription->parameterSets;
        if (!decoder) {
            auto format = decompression.createFormat(sets[0], sets[1]).format;
            if (!format) return state.SkipWithError("no format");
            decoder = decompression
                          .createSession(*format, [&](std::shared_ptr<void>, int32_t,
                                                      PixelBufferRef image) { decoded = std::move(image); })
                          .session;
        }
        const bool isKey = output->attachments && !(*output->attachments)[0].notSync.value_or(false);
        decoded.reset();
        const auto decodeStart = Clock::now();
        decoder->decodeFrame({*output->dataBuffer, !isKey}, nullptr);
        const auto decodeEnd = Clock::now();
        if (!decoded) return state.SkipWithError("decode failed");
        const int kind = isKey ? 0 : 1;
        state.SetIterationTime(
            std::chrono::duration<double>(encodeEnd - encodeStart + decodeEnd - decodeStart).count());
        // The first frames wake the threads of both engines.
        if (++frameNumber <= 20) continue;
        encodeMs[kind].push_back(std::chrono::duration<double, std::milli>(encodeEnd - encodeStart).count());
        decodeMs[kind].push_back(std::chrono::duration<double, std::milli>(decodeEnd - decodeStart).count());
        kib[kind].push_back(static_cast<double>(output->dataBuffer->size()) / 1024.0);
        psnr[kind].push_back(test::psnrPlane(frame->data(0), frame->pitch(0), decoded->data(0),
                                             decoded->pitch(0), width, height));
    }
    session.invalidate();
    const char* names[2] = {"key", "other"};
    for (int kind = 0; kind < 2; ++kind) {
        if (encodeMs[kind].empty()) continue;
        const std::string name = names[kind];
        state.counters[name + "_encode_ms"] = bench::percentile(encodeMs[kind], 50);
        state.counters[name + "_decode_ms"] = bench::percentile(decodeMs[kind], 50);
        state.counters[name + "_KiB"] = bench::percentile(kib[kind], 50);
        state.counters[name + "_psnr_db"] = bench::percentile(psnr[kind], 50);
    }
}

void registerKeyFrameBenchmarks() {
    struct Variant {
        std::string name;
        platform::X264Tuning tuning;
    };
    const platform::X264Tuning earlier = platform::X264Tuning::earlier();
    std::vector<Variant> variants = {{"application", platform::X264Tuning{}}, {"earlier", earlier}};
    for (double frames : {1.0, 3.0}) {
        variants.push_back({"earlier_vbv_" + shortestDecimal(frames) + "_frames", earlier});
        variants.back().tuning.vbvBufferFrames = frames;
    }
    variants.push_back(
        {"earlier_slices_" + std::to_string(platform::X264Tuning::sliceThreadsPerCore()), earlier});
    variants.back().tuning.threads = platform::X264Tuning::sliceThreadsPerCore();
    variants.push_back({"earlier_key_quantiser_as_others", earlier});
    variants.back().tuning.keyFrameQuantiserFactor = 1.0;
    for (const auto& variant : variants) {
        benchmark::RegisterBenchmark(
            ("BM_H264KeyFrame1080p/" + variant.name).c_str(),
            [tuning = variant.tuning](benchmark::State& state) { runH264KeyFrames(state, tuning); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(220);
    }
}

// A session's frames as the capture hands them to the encoder: `at` is when,
// in seconds of (virtual) time; the still screen's repeats come once a second.
struct TimedFrame {
    double at = 0;
    PixelBufferRef picture;
    bool forceKeyFrame = false;
};

struct EncodedRecord {
    double at = 0;
    bool key = false;
    bool refinement = false;  // an access unit the encoder made of its own, not for a capture
    double kib = 0;
    double encodeMs = 0;
    double decodeMs = 0;
    double psnr = 0;  // of the decoded picture against its source, luma
};

// The application's encoder on the engine with `tuning`, on a queue in virtual
// time; each access unit goes through the application's decoder as the peer
// would get it. Encode time is that of the step that encoded a capture;
// nullopt when a step failed.
std::optional<std::vector<EncodedRecord>> encodeTimeline(const std::vector<TimedFrame>& timeline,
                                                         const platform::X264Tuning& tuning, int fps,
                                                         bool refine) {
    using Clock = std::chrono::steady_clock;
    const int width = timeline.front().picture->width();
    const int height = timeline.front().picture->height();
    auto queue = std::make_shared<test::ManualExecutor>();
    auto encoder = H264Encoder::create(
        {queue, std::make_shared<platform::X264CompressionFactory>(tuning), nullptr, refine});
    std::vector<std::pair<double, EncodedH264Frame>> encoded;
    encoder->configure(
        {width, height, fps, 80000000, width, height, pixelFormat420f, SessionGeneration(1)},
        [&](const EncodedH264Frame& frame) { encoded.emplace_back(queue->manualClock().uptime(), frame); },
        nullptr);
    queue->runPending();
    const double origin = queue->manualClock().uptime();

    platform::LibavcodecH264DecompressionFactory decompression;
    std::unique_ptr<platform::H264DecompressionSession> decoder;
    PixelBufferRef decoded;
    PixelBufferRef shownSource;
    std::vector<EncodedRecord> records;
    double encodeMs = 0;
    auto decodeNew = [&](bool fromCapture) {
        for (size_t i = records.size(); i < encoded.size(); ++i) {
            const auto& [at, frame] = encoded[i];
            const auto units = H264AnnexB::split(frame.annexB);
            if (!decoder) {
                if (units.size() < 2 || units[0].type != 7 || units[1].type != 8) return false;
                auto format = decompression.createFormat(units[0].payload, units[1].payload).format;
                if (!format) return false;
                decoder =
                    decompression
                        .createSession(*format, [&](std::shared_ptr<void>, int32_t,
                                                    PixelBufferRef image) { decoded = std::move(image); })
                        .session;
            }
            decoded.reset();
            const auto decodeStart = Clock::now();
            decoder->decodeFrame({H264AnnexB::lengthPrefixedAccessUnit(units), !frame.isKeyFrame}, nullptr);
            const auto decodeEnd = Clock::now();
            if (!decoded) return false;
            const bool refinement = !fromCapture || i + 1 < encoded.size();
            records.push_back({at - origin, frame.isKeyFrame, refinement,
                               static_cast<double>(frame.annexB.size()) / 1024.0, refinement ? 0 : encodeMs,
                               std::chrono::duration<double, std::milli>(decodeEnd - decodeStart).count(),
                               test::psnrPlane(shownSource->data(0), shownSource->pitch(0), decoded->data(0),
                                               decoded->pitch(0), width, height)});
        }
        return true;
    };
    for (const auto& frame : timeline) {
        // Whatever the encoder makes of its own until this capture comes.
        queue->advance(origin + frame.at - queue->manualClock().uptime());
        if (!decodeNew(false)) return std::nullopt;
        if (frame.forceKeyFrame) encoder->requestKeyFrame();
        CapturedScreenFrame capture;
        capture.pixelBuffer = frame.picture;
        capture.streamWidth = width;
        capture.streamHeight = height;
        capture.generation = SessionGeneration(1);
        const auto encodeStart = Clock::now();
        encoder->submit(capture);
        queue->runPending();
        encodeMs = std::chrono::duration<double, std::milli>(Clock::now() - encodeStart).count();
        shownSource = frame.picture;
        if (!decodeNew(true)) return std::nullopt;
    }
    queue->advance(1.0);
    if (!decodeNew(false)) return std::nullopt;
    encoder->stop();
    queue->runPending();
    return records;
}

// The quality of the picture on the viewer's screen at `at`: that of the last frame decoded by then.
double psnrShownAt(const std::vector<EncodedRecord>& records, double at) {
    double psnr = 0;
    for (const auto& record : records) {
        if (record.at <= at) psnr = record.psnr;
    }
    return psnr;
}

// Seconds between `from` and `to` with the picture on screen below `db`, sampled every 10 ms.
double secondsBelow(const std::vector<EncodedRecord>& records, double from, double to, double db) {
    double seconds = 0;
    for (double at = from; at < to; at += 0.01) seconds += psnrShownAt(records, at) < db ? 0.01 : 0;
    return seconds;
}

constexpr int benchWidth = 1920;
constexpr int benchHeight = 1080;
constexpr int benchFps = 30;

// A window with text moving across the desktop, 4 pixels a frame.
const std::vector<PixelBufferRef>& movingWindow() {
    static const std::vector<PixelBufferRef> pictures = [] {
        std::vector<PixelBufferRef> frames;
        for (int i = 0; i < 45; ++i)
            frames.push_back(test::makeDesktopFrameNV12(benchWidth, benchHeight, 4 * i));
        return frames;
    }();
    return pictures;
}

// The still desktop with one glyph-sized cell after another taken from another
// picture, as typing shows: picture n has n cells changed.
const std::vector<PixelBufferRef>& typedText() {
    static const std::vector<PixelBufferRef> pictures = [] {
        const auto base = test::makeDesktopFrameNV12(benchWidth, benchHeight, 0);
        const auto other = test::makeDesktopFrameNV12(benchWidth, benchHeight, 40);
        std::vector<PixelBufferRef> frames;
        auto current = base;
        for (int n = 0; n < 60; ++n) {
            auto next = PixelBuffer::make(PixelFormat::nv12, benchWidth, benchHeight);
            for (size_t plane = 0; plane < 2; ++plane) {
                for (int y = 0; y < next->plane(plane).height; ++y) {
                    std::memcpy(next->data(plane) + y * next->pitch(plane),
                                current->data(plane) + y * current->pitch(plane), benchWidth);
                }
            }
            // Cell n of a line of text in the first window.
            const int left = benchWidth / 16 + 8 + 8 * n;
            const int top = benchHeight / 10 + 60;
            for (int y = top; y < top + 16; ++y) {
                std::memcpy(next->data(0) + y * next->pitch(0) + left,
                            other->data(0) + y * other->pitch(0) + left, 8);
            }
            for (int y = top / 2; y < (top + 16) / 2; ++y) {
                std::memcpy(next->data(1) + y * next->pitch(1) + left,
                            other->data(1) + y * other->pitch(1) + left, 8);
            }
            frames.push_back(next);
            current = next;
        }
        return frames;
    }();
    return pictures;
}

void reportTiming(benchmark::State& state, const std::vector<EncodedRecord>& records, double until) {
    std::vector<double> keyEncode, keyDecode, keyKiB, otherEncode, otherDecode, otherKiB;
    // The first frames wake the threads of both engines.
    for (size_t i = 5; i < records.size(); ++i) {
        const auto& record = records[i];
        if (record.at > until || record.refinement) continue;
        (record.key ? keyEncode : otherEncode).push_back(record.encodeMs);
        (record.key ? keyDecode : otherDecode).push_back(record.decodeMs);
        (record.key ? keyKiB : otherKiB).push_back(record.kib);
    }
    state.counters["key_KiB"] = bench::percentile(keyKiB, 50);
    state.counters["key_encode_ms"] = bench::percentile(keyEncode, 50);
    state.counters["key_decode_ms"] = bench::percentile(keyDecode, 50);
    state.counters["other_KiB"] = bench::percentile(otherKiB, 50);
    state.counters["other_encode_ms"] = bench::percentile(otherEncode, 50);
    state.counters["other_decode_ms"] = bench::percentile(otherDecode, 50);
    if (std::getenv("KAVRO_BENCH_TRACE")) {
        for (const auto& record : records) {
            std::printf("at=%.3f key=%d refine=%d KiB=%.1f enc=%.2f dec=%.2f psnr=%.2f\n", record.at,
                        record.key, record.refinement, record.kib, record.encodeMs, record.decodeMs,
                        record.psnr);
        }
    }
}

// Scenario 0: the moving window for 1.5 s at 30 fps, then the screen still for
// 20 s with the capture's repeat once a second; the 30-frame rule puts a key
// frame on a repeat. Scenario 1: typing, a cell every 200 ms for 10 s, then
// still for 5 s. Counters: the quality on screen (luma PSNR, dB) 0.5 s, 2 s and
// 5 s after the motion stopped, just after the still screen's first key frame
// and 1 s later, the worst after the first 2 s; seconds on screen below 45 dB
// after the first second; during motion the median quality; key frames' and
// the others' size (KiB), encode and decode time (ms).
void runH264Timeline(benchmark::State& state, platform::X264Tuning tuning, int scenario, bool refine) {
    std::vector<TimedFrame> timeline;
    double stopped = 0;
    double end = 0;
    if (scenario == 0) {
        const auto& motion = movingWindow();
        for (size_t i = 0; i < motion.size(); ++i)
            timeline.push_back({i / double(benchFps), motion[i], i == 0});
        stopped = (motion.size() - 1) / double(benchFps);
        for (int second = 1; second <= 20; ++second)
            timeline.push_back({stopped + second, motion.back(), false});
        end = stopped + 21;
    } else {
        const auto& typed = typedText();
        for (size_t i = 0; i < 50; ++i) timeline.push_back({i * 0.2, typed[i], i == 0});
        stopped = 49 * 0.2;
        for (int second = 1; second <= 5; ++second) timeline.push_back({stopped + second, typed[49], false});
        end = stopped + 6;
    }
    std::optional<std::vector<EncodedRecord>> records;
    for (auto _ : state) {
        records = encodeTimeline(timeline, tuning, benchFps, refine);
        if (!records) return state.SkipWithError("encode or decode failed");
        double total = 0;
        for (const auto& record : *records) total += (record.encodeMs + record.decodeMs) / 1000.0;
        state.SetIterationTime(total);
    }
    double stillKeyAt = -1;
    std::vector<double> motionPsnr;
    int frames = 0;
    for (const auto& record : *records) {
        ++frames;
        if (record.at <= stopped) motionPsnr.push_back(record.psnr);
        if (record.at > stopped && record.key && stillKeyAt < 0) stillKeyAt = record.at;
    }
    double worst = 1e9;
    for (double at = stopped + 2; at < end; at += 0.01) worst = std::min(worst, psnrShownAt(*records, at));
    state.counters["frames"] = frames;
    state.counters["still_0.5s_db"] = psnrShownAt(*records, stopped + 0.5);
    state.counters["still_2s_db"] = psnrShownAt(*records, stopped + 2);
    state.counters["still_5s_db"] = psnrShownAt(*records, stopped + 5);
    if (stillKeyAt >= 0) {
        state.counters["still_key_db"] = psnrShownAt(*records, stillKeyAt);
        state.counters["still_key+1s_db"] = psnrShownAt(*records, stillKeyAt + 1);
    }
    state.counters["still_worst_db"] = worst;
    state.counters["below_45db_s"] = secondsBelow(*records, 1, end, 45);
    state.counters["motion_db"] = bench::percentile(motionPsnr, 50);
    reportTiming(state, *records, stopped);
}

void registerStillScreenBenchmarks() {
    struct Variant {
        std::string name;
        platform::X264Tuning tuning;
        bool refine = true;
    };
    std::vector<Variant> variants = {{"application", platform::X264Tuning{}},
                                     {"without_refinement", platform::X264Tuning{}, false},
                                     {"earlier_without_refinement", platform::X264Tuning::earlier(), false}};
    for (double frames : {2.0, 3.0}) {
        variants.push_back({"vbv_" + shortestDecimal(frames) + "_frames", platform::X264Tuning{}});
        variants.back().tuning.vbvBufferFrames = frames;
        variants.push_back(
            {"vbv_" + shortestDecimal(frames) + "_frames_without_refinement", variants.back().tuning, false});
    }
    for (int scenario : {0, 1}) {
        for (const auto& variant : variants) {
            benchmark::RegisterBenchmark(
                (std::string(scenario == 0 ? "BM_H264StillAfterMotion1080p/" : "BM_H264Typing1080p/") +
                 variant.name)
                    .c_str(),
                [tuning = variant.tuning, scenario, refine = variant.refine](benchmark::State& state) {
                    runH264Timeline(state, tuning, scenario, refine);
                })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerH264Benchmarks();
    registerKeyFrameBenchmarks();
    registerStillScreenBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
