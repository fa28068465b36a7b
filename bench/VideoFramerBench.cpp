// The video framer on a 4K four-tile stream read in 64 KiB chunks, as the
// receive loop reads its socket. Reports MB/s of stream cut into frames.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "wire/VideoPacketStreamFramer.h"

namespace {

using namespace kavro;

// Four-tile JPEG frames of a 4K desktop run to a few megabytes each.
Bytes fourTileStream() {
    const uint32_t frameSizes[] = {3'100'000, 2'450'000, 3'720'000, 2'910'000,
                                   3'333'333, 2'048'001, 3'999'999, 2'777'777};
    Bytes stream;
    uint32_t frameID = 0;
    for (uint32_t frameSize : frameSizes) {
        VideoPacketHeader header;
        header.frameID = ++frameID;
        header.packetCount = 1;
        header.frameSize = frameSize;
        header.payloadSize = frameSize;
        header.flags = 1;
        header.videoWidth = header.desktopWidth = 3840;
        header.videoHeight = header.desktopHeight = 2160;
        header.bitDepth = 8;
        header.hdrFlags = 0x100;
        const Bytes encoded = header.encoded();
        stream.insert(stream.end(), encoded.begin(), encoded.end());
        for (uint32_t i = 0; i < frameSize; ++i) stream.push_back(static_cast<uint8_t>(i * 31 + frameID));
    }
    return stream;
}

void BM_VideoFramerFourTile4K(benchmark::State& state) {
    const Bytes stream = fourTileStream();
    const size_t chunkSize = static_cast<size_t>(state.range(0));
    VideoPacketStreamFramer framer;
    int64_t frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += chunkSize) {
            auto got = framer.append(ByteView(stream).subspan(at, std::min(chunkSize, stream.size() - at)));
            frames += static_cast<int64_t>(got.size());
            benchmark::DoNotOptimize(got.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VideoFramerFourTile4K)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
