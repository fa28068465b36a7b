// Audio header reader and the format block's clamping.
#include "FuzzSupport.h"
#include "wire/AudioPacketHeader.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView datagram(data, size);
    try {
        const AudioPacketHeader header = AudioPacketHeader::decode(datagram);
        const Bytes encoded = header.encode();
        FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), datagram.begin()));
    } catch (const WireCodingError& error) {
        FUZZ_CHECK(error.errorCase() == WireCodingError::Case::truncated ||
                   error.errorCase() == WireCodingError::Case::invalidMagic ||
                   error.errorCase() == WireCodingError::Case::invalidHeaderSize);
    }

    FuzzedDataProvider provider(data, size);
    KavroAudioFormat format;
    format.sampleRate = provider.ConsumeIntegral<int64_t>();
    format.channels = provider.ConsumeIntegral<int64_t>();
    format.bitsPerSample = provider.ConsumeIntegral<int64_t>();
    format.formatTag = provider.ConsumeIntegral<int64_t>();
    const Bytes block = encoded(format);
    FUZZ_CHECK(block.size() == audioFormatBlockLength);
    FUZZ_CHECK(block[16] == 0 && block[17] == 0);
    return 0;
}
