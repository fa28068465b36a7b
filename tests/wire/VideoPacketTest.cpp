#include <gtest/gtest.h>

#include "WireTestSupport.h"
#include "wire/LittleEndian.h"
#include "wire/VideoPacketStreamFramer.h"

namespace kavro::test {
namespace {

VideoPacketHeader headerFor(uint32_t frameID, uint32_t frameSize, uint32_t flags = 0) {
    VideoPacketHeader header;
    header.frameID = frameID;
    header.packetCount = 1;
    header.frameSize = frameSize;
    header.payloadSize = frameSize;
    header.flags = flags;
    header.videoWidth = 3840;
    header.videoHeight = 2160;
    header.desktopWidth = 1920;
    header.desktopHeight = 1080;
    header.bitDepth = 8;
    header.hdrFlags = 0x100;
    return header;
}

VideoFrame frameFor(uint32_t frameID, uint32_t frameSize, uint32_t flags = 0) {
    return VideoFrame{headerFor(frameID, frameSize, flags),
                      patternBytes(frameSize, static_cast<uint8_t>(frameID))};
}

Bytes packetOf(const VideoFrame& frame) {
    return concat({frame.header.encoded(), frame.payload});
}

std::vector<VideoFrame> appendTo(VideoPacketStreamFramer& framer, ByteView chunk) {
    return framer.append(chunk);
}

// Writes a 16- or 32-bit value into encoded header bytes.
Bytes withField(Bytes bytes, size_t offset, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

TEST(VideoPacketHeader, GoldenBytes) {
    VideoPacketHeader header;
    header.frameID = 7;
    header.packetIndex = 0;
    header.packetCount = 1;
    header.frameSize = 1000;
    header.payloadSize = 1000;
    header.flags = 1;
    header.videoWidth = 3840;
    header.videoHeight = 2160;
    header.desktopWidth = 1920;
    header.desktopHeight = 1080;
    header.colorMode = 0;
    header.transfer = 0;
    header.bitDepth = 8;
    header.hdrFlags = 256;
    const Bytes expected = hexBytes(
        "4D 52 4B 56 03 00 3C 00  07 00 00 00  00 00 01 00  E8 03 00 00  E8 03 00 00  01 00 00 00"
        "  00 0F 00 00  70 08 00 00  80 07 00 00  38 04 00 00  00 00 00 00  00 00 00 00  08 00 00 00"
        "  00 01 00 00");
    EXPECT_EQ(header.encoded(), expected);
    EXPECT_EQ(decodeVideoPacketHeader(expected), header);
}

TEST(VideoPacketHeader, RoundTripsEveryField) {
    VideoPacketHeader header{0xFFFFFFFF, 0xFFFF, 1, 0x10000000, 0x10000000, 1,  1,
                             2,          3,      4, 0xA,        0xB,        10, 0xFFFFFFFF};
    EXPECT_EQ(decodeVideoPacketHeader(concat({header.encoded(), hexBytes("AA BB")})), header);
    header.packetIndex = 5;  // accepted as it is
    EXPECT_EQ(decodeVideoPacketHeader(header.encoded()), header);
}

TEST(VideoPacketHeader, ReadErrors) {
    const Bytes good = headerFor(1, 1000).encoded();
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"59 bytes", Bytes(good.begin(), good.begin() + 59),
         "truncated packet: expected 60 bytes, remaining 59"},
        {"empty", Bytes{}, "truncated packet: expected 60 bytes, remaining 0"},
        {"magic", withField(good, 0, 0x12AB, 4), "invalid magic: expected 0x564B524D, actual 0x000012AB"},
        {"version", withField(good, 4, 2, 2), "invalid version: expected 3, actual 2"},
        {"length", withField(good, 6, 64, 2), "invalid header size: expected 60, actual 64"},
        {"zero size", withField(withField(good, 16, 0, 4), 20, 0, 4),
         "invalid value: video frame size is zero"},
        {"too large", withField(withField(good, 16, 268435457, 4), 20, 268435457, 4),
         "payload too large: limit 268435456, actual 268435457"},
        {"payload size", withField(good, 20, 999, 4),
         "invalid value: video payloadSize must equal frameSize"},
        {"count 0", withField(good, 14, 0, 2), "invalid value: TCP video packetCount must be 1"},
        {"count 2", withField(good, 14, 2, 2), "invalid value: TCP video packetCount must be 1"},
        {"flags 2", withField(good, 24, 2, 4), "invalid value: unsupported video codec flag 2"},
        {"flags max", withField(good, 24, 0xFFFFFFFF, 4),
         "invalid value: unsupported video codec flag 4294967295"},
        // Checks run in order: a bad magic is reported before a bad version.
        {"magic first", withField(withField(good, 0, 0, 4), 4, 9, 2),
         "invalid magic: expected 0x564B524D, actual 0x00000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wireErrorOf([&] { decodeVideoPacketHeader(c.bytes); }).description(), c.error) << c.name;
    }
    EXPECT_NO_THROW(decodeVideoPacketHeader(withField(withField(good, 16, 268435456, 4), 20, 268435456, 4)));
}

TEST(VideoPacketStreamFramer, SameFramesWhereverTheStreamIsCut) {
    const std::vector<VideoFrame> frames = {frameFor(1, 1), frameFor(2, 130, 1), frameFor(3, 61),
                                            frameFor(4, 7)};
    Bytes stream;
    for (const VideoFrame& frame : frames) stream = concat({stream, packetOf(frame)});
    expectSameResultForEveryCut<VideoPacketStreamFramer>(stream, frames, appendTo);
}

TEST(VideoPacketStreamFramer, HandsOutFramesAsTheyComplete) {
    VideoPacketStreamFramer framer;
    const VideoFrame first = frameFor(1, 100);
    const VideoFrame second = frameFor(2, 50);
    const Bytes stream = concat({packetOf(first), packetOf(second)});

    EXPECT_TRUE(framer.append({}).empty());
    // The chunk ends inside the second header: the first frame, the rest kept.
    EXPECT_EQ(framer.append(ByteView(stream).first(160 + 30)), std::vector<VideoFrame>{first});
    EXPECT_EQ(framer.append(ByteView(stream).subspan(190)), std::vector<VideoFrame>{second});
    // A frame ending exactly at the end of the buffer leaves it empty.
    EXPECT_EQ(framer.bufferedByteCount(), 0u);
    EXPECT_EQ(framer.readOffset(), 0u);
}

TEST(VideoPacketStreamFramer, BadHeaderStaysAndLosesTheCallsFrames) {
    VideoPacketStreamFramer framer;
    const Bytes bad = withField(headerFor(2, 10).encoded(), 14, 2, 2);
    const Bytes stream = concat({packetOf(frameFor(1, 10)), bad, patternBytes(10)});
    EXPECT_EQ(wireErrorOf([&] { framer.append(stream); }),
              WireCodingError::invalidValue("TCP video packetCount must be 1"));
    // The bad header is met again by the next call, whatever it brings.
    EXPECT_EQ(wireErrorOf([&] { framer.append(hexBytes("00")); }),
              WireCodingError::invalidValue("TCP video packetCount must be 1"));
    framer.reset();
    EXPECT_EQ(framer.bufferedByteCount(), 0u);
    EXPECT_EQ(framer.append(packetOf(frameFor(3, 5))), std::vector<VideoFrame>{frameFor(3, 5)});
}

TEST(VideoPacketStreamFramer, LargestFrameFollowedByAFullRead) {
    // The tail of a largest frame plus the next packet's start: up to exactly the
    // limit is taken, one byte more empties the framer.
    constexpr size_t limit = VideoPacketStreamFramer::bufferLimit;
    constexpr size_t largestPacket = VideoPacketHeader::frameSizeLimit + 60;
    ASSERT_EQ(limit, 268501052u);
    // Built in place: under the sanitizers every copy of a quarter gigabyte goes a
    // byte at a time, and a loaded machine made this test run for minutes.
    Bytes stream;
    stream.reserve(limit + 1);
    const auto put = [&stream](const Bytes& bytes) {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    put(headerFor(1, VideoPacketHeader::frameSizeLimit).encoded());
    stream.resize(largestPacket, 0x5A);
    put(headerFor(2, 0x20000).encoded());
    stream.resize(limit + 1, 0x33);
    const ByteView head = ByteView(stream).first(largestPacket - 1);
    {
        VideoPacketStreamFramer framer;
        EXPECT_TRUE(framer.append(head).empty());
        const auto frames = framer.append(ByteView(stream).subspan(head.size(), limit - head.size()));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].header, headerFor(1, VideoPacketHeader::frameSizeLimit));
        EXPECT_EQ(frames[0].payload.size(), VideoPacketHeader::frameSizeLimit);
        EXPECT_EQ(framer.bufferedByteCount(), limit - largestPacket);
        EXPECT_EQ(framer.readOffset(), 0u);
    }
    {
        VideoPacketStreamFramer framer;
        EXPECT_TRUE(framer.append(head).empty());
        EXPECT_EQ(wireErrorOf([&] { framer.append(ByteView(stream).subspan(head.size())); }),
                  WireCodingError::payloadTooLarge(268501052, 65538));
        EXPECT_EQ(framer.bufferedByteCount(), 0u);
    }
}

TEST(VideoPacketStreamFramer, BufferLimit) {
    constexpr size_t limit = VideoPacketStreamFramer::bufferLimit;
    // Every chunk is a view of one zeroed block: under the sanitizers each fresh
    // quarter gigabyte costs seconds, and a loaded machine made this test run for minutes.
    const Bytes zeros(limit + 1, 0);
    const auto garbage = [&zeros](size_t size) { return ByteView(zeros).first(size); };
    // Garbage stays unread behind its bad header, so it fills the buffer.
    {
        VideoPacketStreamFramer framer;
        EXPECT_EQ(wireErrorOf([&] { framer.append(garbage(limit)); }).errorCase(),
                  WireCodingError::Case::invalidMagic);
        EXPECT_EQ(framer.bufferedByteCount(), limit);  // exactly the limit is taken in
        EXPECT_EQ(wireErrorOf([&] { framer.append(hexBytes("00")); }),
                  WireCodingError::payloadTooLarge(268501052, 1));
        EXPECT_EQ(framer.bufferedByteCount(), 0u);
        EXPECT_EQ(framer.append(packetOf(frameFor(1, 3))), std::vector<VideoFrame>{frameFor(1, 3)});
    }
    {
        VideoPacketStreamFramer framer;
        EXPECT_EQ(wireErrorOf([&] { framer.append(garbage(268501000)); }).errorCase(),
                  WireCodingError::Case::invalidMagic);
        EXPECT_EQ(wireErrorOf([&] { framer.append(garbage(100)); }),
                  WireCodingError::payloadTooLarge(268501052, 100));
        EXPECT_EQ(framer.bufferedByteCount(), 0u);
    }
    {
        VideoPacketStreamFramer framer;
        EXPECT_EQ(wireErrorOf([&] { framer.append(garbage(limit + 1)); }),
                  WireCodingError::payloadTooLarge(268501052, 268501053));
    }
}

TEST(VideoPacketStreamFramer, ConsumedBytesDoNotPileUp) {
    Bytes stream;
    std::vector<VideoFrame> expected;
    for (uint32_t id = 0; id < 300; ++id) {
        expected.push_back(frameFor(id, 100 + id * 13 % 2000));
        stream = concat({stream, packetOf(expected.back())});
    }
    VideoPacketStreamFramer framer;
    std::vector<VideoFrame> frames;
    for (size_t at = 0; at < stream.size(); at += 777) {
        const auto got =
            framer.append(ByteView(stream).subspan(at, std::min<size_t>(777, stream.size() - at)));
        frames.insert(frames.end(), got.begin(), got.end());
        EXPECT_LE(framer.bufferedByteCount(), 2 * (2060 + 777));
    }
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(framer.bufferedByteCount(), 0u);
}

}  // namespace
}  // namespace kavro::test
