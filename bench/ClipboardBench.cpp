// The clipboard channel's work per copied content on one core: a Windows
// bitmap of a 1080p screen to PNG, a picture to PNG, the largest text to and
// from UTF-16LE, and the echo fingerprint (which reads at most 1 MiB).
#include <benchmark/benchmark.h>

#include "transfer/clipboard/PasteboardBridge.h"
#include "transfer/images/DIBImageConversion.h"
#include "transfer/images/PNGImage.h"
#include "wire/LittleEndian.h"

namespace {

using namespace kavro;

constexpr int width = 1920;
constexpr int height = 1080;

// A screen-like picture: flat areas, gradients and some busy blocks.
uint8_t sample(int x, int y, int channel) {
    if ((x / 64 + y / 48) % 7 == 0)
        return static_cast<uint8_t>((x * 31 + y * 17 + channel * 101) * 2654435761u >> 24);
    if (y < 40) return channel == 2 ? 200 : 60;
    return static_cast<uint8_t>((x + y) / 12 + channel * 40);
}

Bytes screenDIB(uint16_t bits) {
    Bytes dib;
    for (uint32_t v : {40u, static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
        appendUInt32LE(dib, v);
    appendUInt16LE(dib, 1);
    appendUInt16LE(dib, bits);
    for (int i = 0; i < 6; ++i) appendUInt32LE(dib, 0);
    const size_t stride = (width * bits + 31) / 32 * 4;
    for (int row = 0; row < height; ++row) {
        const int y = height - 1 - row;
        Bytes line(stride, 0);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) line[x * (bits / 8) + c] = sample(x, y, 2 - c);
        }
        dib.insert(dib.end(), line.begin(), line.end());
    }
    return dib;
}

void BM_DIBToPNG(benchmark::State& state) {
    const Bytes dib = screenDIB(static_cast<uint16_t>(state.range(0)));
    size_t pngBytes = 0;
    for (auto _ : state) {
        auto png = convertDIBToPNG(dib);
        pngBytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["dib_bytes"] = static_cast<double>(dib.size());
    state.counters["png_bytes"] = static_cast<double>(pngBytes);
}
BENCHMARK(BM_DIBToPNG)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_PNGDecode1080p(benchmark::State& state) {
    const Bytes png = *convertDIBToPNG(screenDIB(24));
    for (auto _ : state) benchmark::DoNotOptimize(decodePNG(png));
    state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_PNGDecode1080p)->Unit(benchmark::kMillisecond);

// The largest text that fits a packet: 8,388,607 UTF-16 units.
const std::string& largestText() {
    static const std::string text = [] {
        std::string t;
        for (size_t i = 0; i < 8388607; ++i) t += static_cast<char>('a' + i % 26);
        return t;
    }();
    return text;
}

void BM_TextToUTF16(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(utf16LEData(largestText()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largestText().size()));
}
BENCHMARK(BM_TextToUTF16)->Unit(benchmark::kMillisecond);

void BM_UTF16ToText(benchmark::State& state) {
    const Bytes utf16 = utf16LEData(largestText());
    for (auto _ : state) benchmark::DoNotOptimize(decodeUTF16LE(utf16));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf16.size()));
}
BENCHMARK(BM_UTF16ToText)->Unit(benchmark::kMillisecond);

void BM_Fingerprint(benchmark::State& state) {
    const ClipboardContent content = ClipboardContent::makeText(largestText());
    for (auto _ : state) benchmark::DoNotOptimize(PasteboardBridge::fingerprint(content));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
