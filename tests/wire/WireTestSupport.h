// Helpers for the wire tests: bytes from hex text, and feeding one stream to a
// fresh framer under many different chunkings.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "model/Bytes.h"
#include "wire/WireCodingError.h"

namespace kavro::test {

// "4D 52 4B 56" -> bytes; spaces are ignored.
inline Bytes hexBytes(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes patternBytes(size_t count, uint8_t seed = 0) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Runs body and returns the WireCodingError it throws; fails the test when it throws none.
template <typename Body>
WireCodingError wireErrorOf(Body body) {
    try {
        body();
    } catch (const WireCodingError& error) {
        return error;
    }
    ADD_FAILURE() << "no WireCodingError thrown";
    return WireCodingError::invalidValue("<none>");
}

// Feeds stream to a fresh framer cut at the given ascending positions and
// returns everything it produced. append(framer, view) returns a vector.
template <typename Framer, typename Append>
auto feedWithCuts(const Bytes& stream, const std::vector<size_t>& cuts, Append append) {
    Framer framer;
    decltype(append(framer, ByteView{})) produced;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        auto got = append(framer, ByteView(stream).subspan(start, end - start));
        produced.insert(produced.end(), got.begin(), got.end());
        start = end;
    }
    return produced;
}

// The stream cut once at every position, fed one byte at a time, and cut at
// random points must all yield exactly `expected`.
template <typename Framer, typename Expected, typename Append>
void expectSameResultForEveryCut(const Bytes& stream, const Expected& expected, Append append) {
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        ASSERT_EQ((feedWithCuts<Framer>(stream, {cut}, append)), expected) << "cut at " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    ASSERT_EQ((feedWithCuts<Framer>(stream, everyByte, append)), expected) << "one byte per call";
    std::mt19937 random(20260825);
    for (int round = 0; round < 300; ++round) {
        std::vector<size_t> cuts;
        std::uniform_int_distribution<size_t> step(0, 2 * stream.size() / 7 + 1);
        for (size_t at = step(random); at < stream.size(); at += step(random)) cuts.push_back(at);
        ASSERT_EQ((feedWithCuts<Framer>(stream, cuts, append)), expected) << "random round " << round;
    }
}

}  // namespace kavro::test
