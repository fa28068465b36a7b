// The viewing side's cost per frame: H.264 access units through the decoder
// (Annex B split, libavcodec, NV12 out) at 1080p and 4K, four-tile containers
// through the four-tile decoder service, and the latency from a packet leaving
// a TCP sender to its decoded picture reaching the frame handler (loopback).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "../tests/video_receive/H264TestStreams.h"
#include "platform/linux/codecs/LibavcodecH264Decompression.h"
#include "runtime/Logger.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/VideoTestFrames.h"
#include "video_receive/H264Decoder.h"
#include "video_receive/MF444Decoder.h"
#include "video_receive/VideoReceiverService.h"
#include "wire/MF444Codec.h"

namespace {

using namespace kavro;

constexpr int framesInCycle = 30;

VideoFrame packetOf(const Bytes& payload, uint32_t frameID, uint32_t flags, int width, int height) {
    VideoFrame frame;
    frame.header.frameID = frameID;
    frame.header.packetCount = 1;
    frame.header.frameSize = static_cast<uint32_t>(payload.size());
    frame.header.payloadSize = static_cast<uint32_t>(payload.size());
    frame.header.flags = flags;
    frame.header.videoWidth = static_cast<uint32_t>(width);
    frame.header.videoHeight = static_cast<uint32_t>(height);
    frame.payload = payload;
    return frame;
}

// One key frame, then delta frames of a scrolling desktop; the cycle restarts at the key frame.
const test::H264TestStream& h264Stream(int width, int height) {
    static std::map<std::pair<int, int>, test::H264TestStream> streams;
    auto& stream = streams[{width, height}];
    if (stream.accessUnits.empty()) stream = test::encodeH264TestStream(width, height, framesInCycle);
    return stream;
}

void BM_H264Decode(benchmark::State& state) {
    test::LogCapture log;
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto& stream = h264Stream(width, height);
    auto queue = std::make_shared<test::ManualExecutor>();
    auto decoder =
        H264Decoder::create({queue, std::make_shared<platform::LibavcodecH264DecompressionFactory>()});
    size_t decoded = 0;
    decoder->start(
        SessionGeneration(1), [&decoded](const DecodedVideoFrame&) { ++decoded; }, nullptr);
    queue->runPending();
    size_t bytes = 0;
    uint32_t index = 0;
    for (auto _ : state) {
        const auto& accessUnit = stream.accessUnits[index % stream.accessUnits.size()];
        bytes += accessUnit.size();
        decoder->decode(packetOf(accessUnit, index++, 0, width, height), SessionGeneration(1));
        queue->runPending();
    }
    if (decoded != index) state.SkipWithError("a frame was not decoded");
    state.counters["KiB_per_frame"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(index);
    decoder->stop();
    queue->runPending();
}
BENCHMARK(BM_H264Decode)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FourTileDecodeService(benchmark::State& state) {
    test::LogCapture log;
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    std::vector<Bytes> containers;
    for (int i = 0; i < 4; ++i) {
        containers.push_back(*mf444EncodePixelBuffer(test::makeDesktopFrame(width, height, 12 * i).get(),
                                                     mf444EncoderQuality));
    }
    auto queue = std::make_shared<test::ManualExecutor>();
    auto decoder = MF444Decoder::create(queue);
    size_t decoded = 0;
    decoder->start(SessionGeneration(1), [&decoded](const DecodedVideoFrame&) { ++decoded; });
    uint32_t index = 0;
    for (auto _ : state) {
        decoder->decode(packetOf(containers[index % containers.size()], index, 1, width, height),
                        SessionGeneration(1));
        ++index;
        queue->runPending();
    }
    if (decoded != index) state.SkipWithError("a frame was not decoded");
    decoder->stop();
}
BENCHMARK(BM_FourTileDecodeService)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A packet written by a TCP client to its decoded picture at the frame handler:
// receiver queue, stream framer, decoder queue and libavcodec, on loopback.
void BM_ReceiveToDecodedLatency(benchmark::State& state) {
    test::LogCapture log;
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto& stream = h264Stream(width, height);
    constexpr uint16_t port = 46011;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<uint32_t> lastDecoded;
    bool listening = false;
    auto decoder =
        H264Decoder::create({nullptr, std::make_shared<platform::LibavcodecH264DecompressionFactory>()});
    decoder->start(
        SessionGeneration(1),
        [&](const DecodedVideoFrame& frame) {
            std::lock_guard lock(mutex);
            lastDecoded = frame.frameID;
            changed.notify_all();
        },
        nullptr);
    VideoReceiverService receiver;
    receiver.start(
        {"127.0.0.1", "127.0.0.1", port, SessionGeneration(1)},
        [&decoder](VideoFrame frame, SessionGeneration g) { decoder->decode(std::move(frame), g); },
        [&](const VideoReceiverEvent& event, SessionGeneration) {
            std::lock_guard lock(mutex);
            if (event.kind == VideoReceiverEvent::Kind::listening) listening = true;
            changed.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return listening; })) {
            state.SkipWithError("receiver did not listen on loopback");
            return;
        }
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("connect failed");
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::vector<Bytes> packets;
    for (size_t i = 0; i < stream.accessUnits.size(); ++i) {
        auto frame = packetOf(stream.accessUnits[i], 0, 0, width, height);
        Bytes bytes = frame.header.encoded();
        bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
        packets.push_back(std::move(bytes));
    }
    uint32_t index = 0;
    for (auto _ : state) {
        Bytes& bytes = packets[index % packets.size()];
        constexpr size_t frameIDOffset = 8;  // little-endian, after magic, version and header length
        for (size_t i = 0; i < 4; ++i) bytes[frameIDOffset + i] = static_cast<uint8_t>(index >> (8 * i));
        const auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return lastDecoded == index; })) {
            state.SkipWithError("frame not decoded");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++index;
    }
    close(fd);
    receiver.stop();
    decoder->stop();
}
BENCHMARK(BM_ReceiveToDecodedLatency)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
