// Splitting of H.264 Annex B access units into NAL units and the rebuilt,
// length-prefixed slice data the decoder submits. Pure functions on bytes,
// callable from any thread; failures are thrown as H264AnnexBError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "model/Bytes.h"

namespace kavro {

namespace h264NALType {
inline constexpr uint8_t nonIDRSlice = 1;
inline constexpr uint8_t idrSlice = 5;
inline constexpr uint8_t sps = 7;
inline constexpr uint8_t pps = 8;
inline constexpr uint8_t accessUnitDelimiter = 9;
}  // namespace h264NALType

struct H264NALUnit {
    uint8_t type = 0;  // nal_unit_type: the low 5 bits of the header byte
    Bytes payload;     // header byte included; no start code, no trailing zeros

    bool operator==(const H264NALUnit&) const = default;
};

class H264AnnexBError : public std::exception {
  public:
    enum class Case { nalUnitTooLarge, noStartCode, emptyAccessUnit };

    static H264AnnexBError nalUnitTooLarge(int64_t length);
    static H264AnnexBError noStartCode();
    static H264AnnexBError emptyAccessUnit();

    Case errorCase() const { return case_; }
    int64_t length() const { return length_; }  // nalUnitTooLarge only
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const H264AnnexBError& other) const {
        return case_ == other.case_ && length_ == other.length_;
    }

  private:
    H264AnnexBError(Case errorCase, int64_t length, std::string description)
        : case_(errorCase), length_(length), description_(std::move(description)) {}

    Case case_;
    int64_t length_;
    std::string description_;
};

struct H264StartCode {
    size_t index = 0;
    size_t length = 0;  // 3 or 4

    bool operator==(const H264StartCode&) const = default;
};

namespace H264AnnexB {

// The first 3- or 4-byte start code at or after `from`.
std::optional<H264StartCode> findStartCode(ByteView bytes, size_t from);
// The NAL units in stream order; bytes before the first start code are ignored.
std::vector<H264NALUnit> split(ByteView accessUnit);
// Every unit but SPS, PPS and delimiters, each behind a 4-byte big-endian length.
Bytes lengthPrefixedAccessUnit(const std::vector<H264NALUnit>& units);

}  // namespace H264AnnexB

}  // namespace kavro
