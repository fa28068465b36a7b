// Input record reader and stream framer.
#include "FuzzSupport.h"
#include "wire/InputPacketStreamFramer.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const uint32_t chunking = provider.ConsumeIntegral<uint32_t>();
    const Bytes stream = provider.ConsumeRemainingBytes<uint8_t>();

    fuzz::Reading<InputPacket> reading;
    for (size_t at = 0; stream.size() - at >= inputPacketLength; at += inputPacketLength) {
        const ByteView record = ByteView(stream).subspan(at, inputPacketLength);
        try {
            reading.items.push_back(decodeInputPacket(record));
        } catch (const WireCodingError& error) {
            reading.error = error;
            break;
        }
        const Bytes encoded = encodeInputPacket(reading.items.back());
        FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), record.begin()));
        if (auto type = inputPacketTypeFromRawValue(reading.items.back().rawType)) {
            FUZZ_CHECK(static_cast<uint32_t>(*type) == reading.items.back().rawType);
        }
    }

    InputPacketStreamFramer framer;
    fuzz::checkChunkedFeeding(
        framer, chunking, stream, reading,
        [](InputPacketStreamFramer& f, ByteView chunk) { return f.appendInputStreamBytes(chunk); });
    // A small limit: refused chunks empty the framer, which stays usable; after a
    // bad record the bytes behind it wait for the next call.
    InputPacketStreamFramer small(48);
    for (size_t at = 0; at < stream.size(); at += 40) {
        try {
            small.appendInputStreamBytes(
                ByteView(stream).subspan(at, std::min<size_t>(40, stream.size() - at)));
            FUZZ_CHECK(small.bufferedCount() < 24);
        } catch (const InputPacketStreamError& error) {
            FUZZ_CHECK(error == InputPacketStreamError::bufferLimitExceeded(48));
            FUZZ_CHECK(small.bufferedCount() == 0);
        } catch (const WireCodingError&) {
            FUZZ_CHECK(small.bufferedCount() <= 48 - 24);
        }
    }
    return 0;
}
