#include "video_receive/H264AnnexB.h"

#include <limits>

namespace kavro {

H264AnnexBError H264AnnexBError::nalUnitTooLarge(int64_t length) {
    return {Case::nalUnitTooLarge, length,
            "H.264 NAL unit is too large: " + std::to_string(length) + " bytes"};
}

H264AnnexBError H264AnnexBError::noStartCode() {
    return {Case::noStartCode, 0, "H.264 Annex-B start code not found"};
}

H264AnnexBError H264AnnexBError::emptyAccessUnit() {
    return {Case::emptyAccessUnit, 0, "H.264 access unit contains no decodable NAL units"};
}

namespace H264AnnexB {

std::optional<H264StartCode> findStartCode(ByteView bytes, size_t from) {
    const size_t count = bytes.size();
    if (count < 3 || from + 2 >= count) return std::nullopt;
    for (size_t i = from; i + 2 < count; ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0) continue;
        if (bytes[i + 2] == 1) return H264StartCode{i, 3};
        if (bytes[i + 2] == 0 && i + 3 < count && bytes[i + 3] == 1) return H264StartCode{i, 4};
    }
    return std::nullopt;
}

std::vector<H264NALUnit> split(ByteView accessUnit) {
    auto code = findStartCode(accessUnit, 0);
    if (!code) throw H264AnnexBError::noStartCode();

    std::vector<H264NALUnit> units;
    while (code) {
        const size_t start = code->index + code->length;
        auto next = findStartCode(accessUnit, start);
        size_t end = next ? next->index : accessUnit.size();
        code = next;
        if (start >= end) continue;
        while (end > start && accessUnit[end - 1] == 0) --end;
        if (end == start) continue;
        auto unit = accessUnit.subspan(start, end - start);
        units.push_back(H264NALUnit{static_cast<uint8_t>(unit[0] & 0x1F), Bytes(unit.begin(), unit.end())});
    }
    if (units.empty()) throw H264AnnexBError::emptyAccessUnit();
    return units;
}

Bytes lengthPrefixedAccessUnit(const std::vector<H264NALUnit>& units) {
    size_t total = 0;
    for (const auto& unit : units) total += 4 + unit.payload.size();
    Bytes output;
    output.reserve(total);
    for (const auto& unit : units) {
        if (unit.type == h264NALType::sps || unit.type == h264NALType::pps ||
            unit.type == h264NALType::accessUnitDelimiter || unit.payload.empty()) {
            continue;
        }
        const uint64_t length = unit.payload.size();
        if (length > std::numeric_limits<uint32_t>::max()) {
            throw H264AnnexBError::nalUnitTooLarge(static_cast<int64_t>(length));
        }
        output.push_back(static_cast<uint8_t>(length >> 24));
        output.push_back(static_cast<uint8_t>(length >> 16));
        output.push_back(static_cast<uint8_t>(length >> 8));
        output.push_back(static_cast<uint8_t>(length));
        output.insert(output.end(), unit.payload.begin(), unit.payload.end());
    }
    if (output.empty()) throw H264AnnexBError::emptyAccessUnit();
    return output;
}

}  // namespace H264AnnexB

}  // namespace kavro
