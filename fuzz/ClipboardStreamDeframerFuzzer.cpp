// Clipboard header reader, packet encoder and stream de-framer.
#include "FuzzSupport.h"
#include "wire/ClipboardStreamDeframer.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const uint32_t chunking = provider.ConsumeIntegral<uint32_t>();
    const Bytes stream = provider.ConsumeRemainingBytes<uint8_t>();

    const auto reading = fuzz::readPackets<ClipboardPacket>(
        stream, ClipboardPacketHeader::headerLength, ClipboardPacketHeader::decode,
        [](const ClipboardPacketHeader& header) { return header.payloadSize; },
        [](const ClipboardPacket& packet, ByteView bytes) {
            const Bytes encoded = packet.encode();
            FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
        });

    ClipboardStreamDeframer deframer;
    fuzz::checkChunkedFeeding(deframer, chunking, stream, reading,
                              [](ClipboardStreamDeframer& d, ByteView chunk) { return d.append(chunk); });
    return 0;
}
