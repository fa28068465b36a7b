// H.264 access units as a peer sends them: Annex B splitting, the rebuilt
// length-prefixed slices, the picture size read from an SPS, and the whole
// decoder (parameter-set cache, rebuilds, libavcodec) on a run of them.
#include <algorithm>

#include "FuzzSupport.h"
#include "platform/H264SequenceParameterSet.h"
#include "platform/linux/codecs/LibavcodecH264Decompression.h"
#include "video_receive/H264Decoder.h"

using namespace kavro;

namespace {

// Runs every task at once, on the caller's thread.
class InlineExecutor final : public Executor {
  public:
    void post(Task task) override { task(); }
    TimerHandle postAfter(double, Task task) override {
        task();
        return {};
    }
    bool isCurrent() const override { return true; }
};

// A stream of access units: each access unit delimiter after a 4-byte start
// code opens the next packet.
std::vector<ByteView> packetsOf(ByteView bytes) {
    static constexpr uint8_t delimiter[] = {0, 0, 0, 1, 9};
    std::vector<ByteView> packets;
    size_t start = 0;
    for (size_t at = 1; at + sizeof delimiter <= bytes.size(); ++at) {
        if (std::equal(std::begin(delimiter), std::end(delimiter), bytes.begin() + at)) {
            packets.push_back(bytes.subspan(start, at - start));
            start = at;
        }
    }
    packets.push_back(bytes.subspan(start));
    return packets;
}

void decode(H264Decoder& decoder, ByteView packet) {
    VideoFrame frame;
    frame.payload.assign(packet.begin(), packet.end());
    decoder.decode(frame, SessionGeneration(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView bytes(data, size);
    std::vector<H264NALUnit> units;
    try {
        units = H264AnnexB::split(bytes);
    } catch (const H264AnnexBError&) {
        units.clear();
    }
    size_t prefixedBytes = 0;
    for (const auto& unit : units) {
        FUZZ_CHECK(!unit.payload.empty() && unit.payload.back() != 0 &&
                   unit.type == (unit.payload[0] & 0x1F));
        if (unit.type == 7) {
            if (auto info = platform::readH264SequenceParameterSet(unit.payload)) {
                FUZZ_CHECK(info->width > 0 && info->height > 0);
                FUZZ_CHECK(info->width <= platform::h264MaximumPictureSide);
                FUZZ_CHECK(info->height <= platform::h264MaximumPictureSide);
            }
        } else if (unit.type != 8 && unit.type != 9) {
            prefixedBytes += 4 + unit.payload.size();
        }
    }
    if (!units.empty()) {
        try {
            FUZZ_CHECK(H264AnnexB::lengthPrefixedAccessUnit(units).size() == prefixedBytes);
        } catch (const H264AnnexBError& error) {
            FUZZ_CHECK(prefixedBytes == 0 && error.errorCase() == H264AnnexBError::Case::emptyAccessUnit);
        }
    }

    // Every packet through one decoder, then the first again, which meets the cached sets.
    static auto decoder =
        H264Decoder::create({std::make_shared<InlineExecutor>(),
                             std::make_shared<platform::LibavcodecH264DecompressionFactory>(1)});
    decoder->start(
        SessionGeneration(1), [](const DecodedVideoFrame& frame) { FUZZ_CHECK(frame.pixelBuffer); }, nullptr);
    const std::vector<ByteView> packets = packetsOf(bytes);
    for (const ByteView packet : packets) decode(*decoder, packet);
    decode(*decoder, packets.front());
    return 0;
}
