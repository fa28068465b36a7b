// The encoders' latest-only mailboxes when capture outruns encoding: frames
// arrive every few milliseconds for one second while each encoding takes
// longer. Reports how many frames were encoded and replaced, the worst
// capture-to-output age of an encoded frame, and how long the encoder still
// worked after the last capture (a queue would grow with the dropped count).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/codecs/X264Compression.h"
#include "runtime/Logger.h"
#include "support/TemporaryDirectory.h"
#include "support/VideoTestFrames.h"
#include "video_send/H264Encoder.h"
#include "video_send/MF444Encoder.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

double millisecondsBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
    SteadyClock::time_point last;
    double maxAgeMilliseconds = 0;

    void record(std::optional<SteadyClock::time_point> capturedAt) {
        std::lock_guard lock(mutex);
        ++count;
        last = SteadyClock::now();
        if (capturedAt)
            maxAgeMilliseconds = std::max(maxAgeMilliseconds, millisecondsBetween(*capturedAt, last));
        changed.notify_all();
    }
    // Waits until no delivery came for `quietMs`.
    void waitUntilQuiet(double quietMs) {
        std::unique_lock lock(mutex);
        for (;;) {
            const size_t seen = count;
            changed.wait_for(lock, std::chrono::duration<double, std::milli>(quietMs));
            if (count == seen) return;
        }
    }
};

void report(benchmark::State& state, int submitted, Deliveries& deliveries,
            SteadyClock::time_point lastSubmit) {
    state.counters["submitted"] = submitted;
    state.counters["encoded"] = static_cast<double>(deliveries.count);
    state.counters["replaced"] = submitted - static_cast<double>(deliveries.count);
    if (deliveries.maxAgeMilliseconds > 0) state.counters["max_age_ms"] = deliveries.maxAgeMilliseconds;
    state.counters["drain_after_last_capture_ms"] = millisecondsBetween(lastSubmit, deliveries.last);
}

// Captures `capturedAt.size()` frames of the pictures in turn, one every `intervalMs`,
// then waits until the encoder has gone quiet, stops it and reports. Each frame's
// desktop width carries its capture index to the frame handler.
template <typename Encoder>
void overload(benchmark::State& state, Encoder& encoder, Deliveries& deliveries,
              const std::vector<PixelBufferRef>& pictures, double intervalMs,
              std::vector<SteadyClock::time_point>& capturedAt) {
    const int count = static_cast<int>(capturedAt.size());
    auto next = SteadyClock::now();
    SteadyClock::time_point last;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        last = capturedAt[static_cast<size_t>(i)] = SteadyClock::now();
        CapturedScreenFrame frame;
        frame.pixelBuffer = pictures[static_cast<size_t>(i) % pictures.size()];
        frame.streamWidth = frame.pixelBuffer->width();
        frame.streamHeight = frame.pixelBuffer->height();
        frame.desktopWidth = i;
        frame.generation = SessionGeneration(1);
        encoder.submit(frame);
        next += std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double, std::milli>(intervalMs));
    }
    deliveries.waitUntilQuiet(200);
    encoder.stop();
    report(state, count, deliveries, last);
}

// Four-tile 4K, captured at 200 frames per second.
void BM_FourTileMailbox4K(benchmark::State& state) {
    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < 4; ++i) pictures.push_back(test::makeDesktopFrame(3840, 2160, 16 * i));
    for (auto _ : state) {
        Deliveries deliveries;
        std::vector<SteadyClock::time_point> capturedAt(200);
        auto encoder = MF444Encoder::create();
        encoder->configure(SessionGeneration(1), [&](const EncodedMF444Frame& frame) {
            deliveries.record(capturedAt[static_cast<size_t>(frame.desktopWidth)]);
        });
        overload(state, *encoder, deliveries, pictures, 5.0, capturedAt);
    }
}
BENCHMARK(BM_FourTileMailbox4K)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// H.264 1080p, captured at 250 frames per second.
void BM_H264Mailbox1080p(benchmark::State& state) {
    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < 4; ++i) pictures.push_back(test::makeDesktopFrameNV12(1920, 1080, 16 * i));
    for (auto _ : state) {
        Deliveries deliveries;
        std::vector<SteadyClock::time_point> capturedAt(250);
        auto encoder =
            H264Encoder::create({nullptr, std::make_shared<platform::X264CompressionFactory>(), nullptr});
        // An access unit does not say which capture it came from: only counts and the drain time here.
        encoder->configure(
            {1920, 1080, 30, 80000000, 1920, 1080, pixelFormat420f, SessionGeneration(1)},
            [&](const EncodedH264Frame&) { deliveries.record(std::nullopt); }, nullptr);
        overload(state, *encoder, deliveries, pictures, 4.0, capturedAt);
    }
}
BENCHMARK(BM_H264Mailbox1080p)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The encoders log as they start: keep those lines out of the real log and the report.
    kavro::test::TemporaryDirectory logs;
    kavro::configureLogDestinations(logs.file("kavro.log"), logs.file("fallback.log"));
    kavro::logging::setStandardOutputEnabled(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kavro::flushLogQueue();
    return 0;
}
