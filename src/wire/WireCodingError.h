// The one error of every wire encoder, decoder and framer. Its text form
// (description(), also what()) is what callers log; two errors are equal when
// they are the same case with equal payloads.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kavro {

class WireCodingError : public std::exception {
  public:
    enum class Case {
        truncated,
        invalidMagic,
        invalidVersion,
        invalidHeaderSize,
        invalidValue,
        payloadTooLarge,
        invalidUTF8,
        invalidUTF16,
    };

    static WireCodingError truncated(int64_t expected, int64_t remaining);
    static WireCodingError invalidMagic(uint32_t expected, uint32_t actual);
    static WireCodingError invalidVersion(uint16_t expected, uint16_t actual);
    static WireCodingError invalidHeaderSize(int64_t expected, int64_t actual);
    static WireCodingError invalidValue(std::string text);
    static WireCodingError payloadTooLarge(int64_t limit, int64_t actual);
    static WireCodingError invalidUTF8();
    static WireCodingError invalidUTF16();

    Case errorCase() const { return case_; }
    // Payload by role: expected (or limit) first, then remaining (or actual).
    int64_t expected() const { return first_; }
    int64_t limit() const { return first_; }
    int64_t remaining() const { return second_; }
    int64_t actual() const { return second_; }
    const std::string& text() const { return text_; }  // invalidValue only

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const WireCodingError& other) const {
        return case_ == other.case_ && first_ == other.first_ && second_ == other.second_ &&
               text_ == other.text_;
    }

  private:
    WireCodingError(Case errorCase, int64_t first, int64_t second, std::string text);

    Case case_;
    int64_t first_;
    int64_t second_;
    std::string text_;
    std::string description_;
};

}  // namespace kavro
