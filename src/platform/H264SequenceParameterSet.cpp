#include "platform/H264SequenceParameterSet.h"

#include <vector>

namespace kavro::platform {

namespace {

// Bits of the RBSP: the payload with every 00 00 03 turned back into 00 00.
class BitReader {
  public:
    explicit BitReader(ByteView payload) {
        bytes_.reserve(payload.size());
        int zeros = 0;
        for (uint8_t byte : payload) {
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.push_back(byte);
        }
    }

    bool failed() const { return failed_; }

    uint32_t bits(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
    uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return value;
    }
    // Exp-Golomb; longer than 31 leading zeros is malformed here.
    uint32_t ue() {
        int zeros = 0;
        while (!failed_ && bit() == 0) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (failed_) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    int32_t se() {
        uint32_t value = ue();
        return (value & 1) ? static_cast<int32_t>((value + 1) / 2) : -static_cast<int32_t>(value / 2);
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
    bool failed_ = false;
};

void skipScalingList(BitReader& reader, int size) {
    int32_t last = 8;
    int32_t next = 8;
    for (int i = 0; i < size && !reader.failed(); ++i) {
        if (next != 0) next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool hasChromaFormatFields(int profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<H264SequenceParameterSetInfo> readH264SequenceParameterSet(ByteView unit) {
    if (unit.size() < 4 || (unit[0] & 0x1F) != 7) return std::nullopt;
    BitReader reader(unit.subspan(1));
    H264SequenceParameterSetInfo info;
    info.profileIDC = static_cast<int>(reader.bits(8));
    reader.bits(16);  // constraint flags, level
    if (reader.ue() > 31) return std::nullopt;
    bool separateColourPlanes = false;
    if (hasChromaFormatFields(info.profileIDC)) {
        info.chromaFormatIDC = static_cast<int>(reader.ue());
        if (info.chromaFormatIDC > 3) return std::nullopt;
        if (info.chromaFormatIDC == 3) separateColourPlanes = reader.bit() != 0;
        info.bitDepthLuma = static_cast<int>(reader.ue()) + 8;
        reader.ue();   // chroma bit depth
        reader.bit();  // qpprime_y_zero_transform_bypass
        if (reader.bit()) {
            const int lists = info.chromaFormatIDC == 3 ? 12 : 8;
            for (int i = 0; i < lists && !reader.failed(); ++i) {
                if (reader.bit()) skipScalingList(reader, i < 6 ? 16 : 64);
            }
        }
    }
    reader.ue();  // log2_max_frame_num_minus4
    const uint32_t pictureOrderCountType = reader.ue();
    if (pictureOrderCountType == 0) {
        reader.ue();
    } else if (pictureOrderCountType == 1) {
        reader.bit();
        reader.se();
        reader.se();
        const uint32_t cycle = reader.ue();
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle && !reader.failed(); ++i) reader.se();
    } else if (pictureOrderCountType != 2) {
        return std::nullopt;
    }
    reader.ue();   // max_num_ref_frames
    reader.bit();  // gaps_in_frame_num_value_allowed
    const uint64_t widthInMacroblocks = uint64_t{reader.ue()} + 1;
    const uint64_t heightInMapUnits = uint64_t{reader.ue()} + 1;
    const bool frameMacroblocksOnly = reader.bit() != 0;
    if (!frameMacroblocksOnly) reader.bit();
    reader.bit();  // direct_8x8_inference
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (reader.bit()) {
        cropLeft = reader.ue();
        cropRight = reader.ue();
        cropTop = reader.ue();
        cropBottom = reader.ue();
    }
    if (reader.failed()) return std::nullopt;

    const bool monochrome = info.chromaFormatIDC == 0 || separateColourPlanes;
    const uint64_t cropUnitX = monochrome ? 1 : (info.chromaFormatIDC == 3 ? 1 : 2);
    const uint64_t cropUnitY =
        (monochrome ? 1 : (info.chromaFormatIDC == 1 ? 2 : 1)) * (frameMacroblocksOnly ? 1 : 2);
    const uint64_t codedWidth = widthInMacroblocks * 16;
    const uint64_t codedHeight = heightInMapUnits * 16 * (frameMacroblocksOnly ? 1 : 2);
    const uint64_t cropWidth = (cropLeft + cropRight) * cropUnitX;
    const uint64_t cropHeight = (cropTop + cropBottom) * cropUnitY;
    if (codedWidth > uint64_t{h264MaximumPictureSide} || codedHeight > uint64_t{h264MaximumPictureSide} ||
        cropWidth >= codedWidth || cropHeight >= codedHeight) {
        return std::nullopt;
    }
    info.width = static_cast<int32_t>(codedWidth - cropWidth);
    info.height = static_cast<int32_t>(codedHeight - cropHeight);
    info.codedWidth = static_cast<int32_t>(codedWidth);
    info.codedHeight = static_cast<int32_t>(codedHeight);
    return info;
}

}  // namespace kavro::platform
