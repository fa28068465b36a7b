// Video header reader and stream framer.
#include "FuzzSupport.h"
#include "wire/VideoPacketStreamFramer.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const uint32_t chunking = provider.ConsumeIntegral<uint32_t>();
    const Bytes stream = provider.ConsumeRemainingBytes<uint8_t>();

    const auto reading = fuzz::readPackets<VideoFrame>(
        stream, VideoPacketHeader::headerLength, decodeVideoPacketHeader,
        [](const VideoPacketHeader& header) { return header.frameSize; },
        [](const VideoFrame& frame, ByteView packet) {
            const Bytes encoded = frame.header.encoded();
            FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), packet.begin()));
        });

    VideoPacketStreamFramer framer;
    fuzz::checkChunkedFeeding(framer, chunking, stream, reading,
                              [](VideoPacketStreamFramer& f, ByteView chunk) { return f.append(chunk); });
    return 0;
}
