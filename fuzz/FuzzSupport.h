// Shared by the fuzz targets: a check that aborts (so libFuzzer reports it),
// and the comparison of a framer fed in random chunks with a whole-stream reading.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "model/Bytes.h"
#include "wire/WireCodingError.h"

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace kavro::fuzz {

// What reading the whole stream at once yields: the items before the first bad
// header and that header's error, if any.
template <typename Item>
struct Reading {
    std::vector<Item> items;
    std::optional<WireCodingError> error;
};

// Reads a stream of header-and-payload packets (Item is {header, payload}) as
// a whole; check(item, packetBytes) runs on every complete packet.
template <typename Item, typename Decode, typename PayloadLength, typename Check>
Reading<Item> readPackets(const Bytes& stream, size_t headerLength, Decode decode,
                          PayloadLength payloadLength, Check check) {
    Reading<Item> reading;
    for (size_t at = 0; stream.size() - at >= headerLength;) {
        const ByteView rest = ByteView(stream).subspan(at);
        try {
            const auto header = decode(rest);
            const size_t length = headerLength + payloadLength(header);
            if (rest.size() < length) break;
            const ByteView payload = rest.subspan(headerLength, length - headerLength);
            reading.items.push_back(Item{header, Bytes(payload.begin(), payload.end())});
            check(reading.items.back(), rest.first(length));
            at += length;
        } catch (const WireCodingError& error) {
            reading.error = error;
            break;
        }
    }
    return reading;
}

// Chunk sizes drawn from a fuzzed number: its top bits choose the largest chunk
// (1 to 512 bytes), all of them seed the sizes.
class Chunking {
  public:
    explicit Chunking(uint32_t chunking) : random_(chunking), largest_(1 + (chunking >> 23)) {}
    // The next size, at least `smallest`, at most `remaining`.
    size_t next(size_t remaining, size_t smallest = 0) {
        const size_t length = smallest + static_cast<size_t>(random_() % (largest_ + 1 - smallest));
        return std::min(remaining, length);
    }

  private:
    std::minstd_rand random_;
    size_t largest_;
};

// Feeds the stream to framer in chunks of random sizes (chosen by chunking) until the first error.
// Without an error the items must equal the reading's; with one, the error must
// be the reading's and the items a prefix of its items (a failing call loses
// what it had cut).
template <typename Framer, typename Item, typename Append>
void checkChunkedFeeding(Framer& framer, uint32_t chunking, const Bytes& stream, const Reading<Item>& reading,
                         Append append) {
    Chunking sizes(chunking);
    std::vector<Item> items;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t length = sizes.next(stream.size() - at);
        try {
            const std::vector<Item> got = append(framer, ByteView(stream).subspan(at, length));
            items.insert(items.end(), got.begin(), got.end());
        } catch (const WireCodingError& error) {
            FUZZ_CHECK(reading.error.has_value());
            FUZZ_CHECK(error == *reading.error);
            FUZZ_CHECK(items.size() <= reading.items.size());
            FUZZ_CHECK(std::equal(items.begin(), items.end(), reading.items.begin()));
            return;
        }
        at += length;
    }
    FUZZ_CHECK(!reading.error.has_value());
    FUZZ_CHECK(items == reading.items);
}

}  // namespace kavro::fuzz
