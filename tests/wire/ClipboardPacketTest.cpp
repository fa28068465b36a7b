#include <gtest/gtest.h>

#include <functional>

#include "WireTestSupport.h"
#include "model/ClipboardMessageType.h"
#include "wire/ClipboardStreamDeframer.h"
#include "wire/LittleEndian.h"

namespace kavro::test {
namespace {

ClipboardPacket packetFor(uint32_t rawType, Bytes payload, uint64_t transferID = 0) {
    ClipboardPacketHeader header;
    header.rawType = rawType;
    header.transferID = transferID;
    header.totalSize = payload.size();
    header.payloadSize = static_cast<uint32_t>(payload.size());
    return ClipboardPacket{header, std::move(payload)};
}

std::vector<ClipboardPacket> appendTo(ClipboardStreamDeframer& deframer, ByteView chunk) {
    return deframer.append(chunk);
}

TEST(ClipboardPacket, GoldenBytes) {
    const ClipboardPacket text = packetFor(2, hexBytes("61 00 00 00"));
    EXPECT_EQ(text.encode(),
              hexBytes("4B 56 43 42 02 00 00 00  00 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00"
                       "  00 00 00 00 00 00 00 00  04 00 00 00  00 00 00 00  61 00 00 00"));
    EXPECT_EQ(text.payload, utf16LEData("a"));

    const ClipboardPacket progress{
        ClipboardPacketHeader{8, 0x0102030405060708, 0x1122334455667788, 0x10, 0, 1}, {}};
    const Bytes progressBytes = hexBytes(
        "4B 56 43 42 08 00 00 00  08 07 06 05 04 03 02 01  88 77 66 55 44 33 22 11"
        "  10 00 00 00 00 00 00 00  00 00 00 00  01 00 00 00");
    EXPECT_EQ(progress.encode(), progressBytes);
    EXPECT_EQ(ClipboardPacketHeader::decode(progressBytes), progress.header);
    // The type is judged by the receiver.
    for (uint32_t rawType : {0u, 99u}) {
        const Bytes encoded = packetFor(rawType, {}).encode();
        EXPECT_EQ(ClipboardPacketHeader::decode(encoded).rawType, rawType);
    }
}

TEST(ClipboardPacket, Errors) {
    ClipboardPacket mismatched = packetFor(2, hexBytes("61 00 00 00"));
    mismatched.header.payloadSize = 5;
    const Bytes header = packetFor(1, {}).encode();
    Bytes wrongMagic = header;
    wrongMagic[0] = 0;
    Bytes tooLarge = header;
    tooLarge[32] = 0x01;  // payloadSize 0x01000001
    tooLarge[35] = 0x01;
    struct Case {
        std::string name;
        std::function<void()> body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"length mismatch", [&] { mismatched.encode(); },
         "invalid value: clipboard payload length does not match header"},
        {"payload over limit", [] { packetFor(3, Bytes(16777217)).encode(); },
         "payload too large: limit 16777216, actual 16777217"},
        {"39 bytes", [&] { ClipboardPacketHeader::decode(ByteView(header).first(39)); },
         "truncated packet: expected 40 bytes, remaining 39"},
        {"magic", [&] { ClipboardPacketHeader::decode(wrongMagic); },
         "invalid magic: expected 0x4243564B, actual 0x42435600"},
        {"announced payload over limit", [&] { ClipboardPacketHeader::decode(tooLarge); },
         "payload too large: limit 16777216, actual 16777217"},
    };
    for (const Case& c : cases) EXPECT_EQ(wireErrorOf(c.body).description(), c.error) << c.name;
    EXPECT_EQ(packetFor(3, Bytes(16777216)).encode().size(), 16777256u);
}

TEST(ClipboardPacket, MessageTypes) {
    EXPECT_EQ(clipboardMessageTypeFromRawValue(0), std::nullopt);
    EXPECT_EQ(clipboardMessageTypeFromRawValue(1), ClipboardMessageType::hello);
    EXPECT_EQ(clipboardMessageTypeFromRawValue(2), ClipboardMessageType::textUTF16);
    EXPECT_EQ(clipboardMessageTypeFromRawValue(13), ClipboardMessageType::httpFileBegin);
    EXPECT_EQ(clipboardMessageTypeFromRawValue(15), ClipboardMessageType::clipboardClear);
    EXPECT_EQ(clipboardMessageTypeFromRawValue(16), std::nullopt);
}

TEST(ClipboardStreamDeframer, SamePacketsWhereverTheStreamIsCut) {
    const std::vector<ClipboardPacket> packets = {packetFor(1, {}), packetFor(2, utf16LEData("hello"), 1),
                                                  packetFor(11, patternBytes(90), 7), packetFor(15, {}),
                                                  packetFor(8, patternBytes(3), 7)};
    Bytes stream;
    for (const ClipboardPacket& packet : packets) stream = concat({stream, packet.encode()});
    expectSameResultForEveryCut<ClipboardStreamDeframer>(stream, packets, appendTo);
}

TEST(ClipboardStreamDeframer, KeepsWhatIsIncomplete) {
    ClipboardStreamDeframer deframer;
    const Bytes empty = packetFor(15, {}).encode();
    EXPECT_TRUE(deframer.append(ByteView(empty).first(39)).empty());
    EXPECT_EQ(deframer.bufferedCount(), 39);
    EXPECT_EQ(deframer.append(ByteView(empty).subspan(39)), std::vector<ClipboardPacket>{packetFor(15, {})});

    const Bytes third = packetFor(3, patternBytes(20)).encode();
    const Bytes stream = concat({packetFor(1, {}).encode(), packetFor(2, patternBytes(4)).encode(), third});
    EXPECT_EQ(deframer.append(ByteView(stream).first(stream.size() - 30)).size(), 2u);
    EXPECT_EQ(deframer.bufferedCount(), 30);
    EXPECT_EQ(deframer.append(ByteView(stream).last(30)),
              std::vector<ClipboardPacket>{packetFor(3, patternBytes(20))});
    EXPECT_EQ(deframer.bufferedCount(), 0);
}

TEST(ClipboardStreamDeframer, BadHeaderEmptiesIt) {
    ClipboardStreamDeframer deframer;
    Bytes second = packetFor(2, patternBytes(4)).encode();
    second[1] = 0;
    const Bytes stream = concat({packetFor(1, {}).encode(), second, packetFor(1, {}).encode()});
    EXPECT_EQ(wireErrorOf([&] { deframer.append(stream); }),
              WireCodingError::invalidMagic(0x4243564B, 0x4243004B));
    EXPECT_EQ(deframer.bufferedCount(), 0);
    EXPECT_EQ(deframer.append(packetFor(1, {}).encode()).size(), 1u);
}

TEST(ClipboardStreamDeframer, LargestPacketsAreNeverRefused) {
    // A largest packet and the start of the next one arrive in one read.
    const ClipboardPacket largest = packetFor(5, Bytes(16777216, 0x61), 3);
    const ClipboardPacket small = packetFor(8, patternBytes(10), 3);
    const Bytes stream = concat({largest.encode(), small.encode(), largest.encode()});
    ClipboardStreamDeframer deframer;
    EXPECT_TRUE(deframer.append(ByteView(stream).first(16777200)).empty());
    EXPECT_EQ(deframer.append(ByteView(stream).subspan(16777200, 100)),
              std::vector<ClipboardPacket>{largest});
    EXPECT_EQ(deframer.bufferedCount(), 44);
    // One read bringing a packet's tail, a whole packet and all of the next but one byte.
    const auto packets = deframer.append(ByteView(stream).subspan(16777300, stream.size() - 16777300 - 1));
    EXPECT_EQ(packets, std::vector<ClipboardPacket>{small});
    EXPECT_EQ(deframer.bufferedCount(), 16777255);
    EXPECT_EQ(deframer.append(ByteView(stream).last(1)), std::vector<ClipboardPacket>{largest});
    EXPECT_EQ(deframer.bufferedCount(), 0);
}

TEST(ClipboardStreamDeframer, AnnouncedPayloadOverTheLimit) {
    // A stream that really exceeds the limit announces it in a header.
    ClipboardStreamDeframer deframer;
    Bytes header = packetFor(3, {}).encode();
    const Bytes announced = hexBytes("01 00 00 01");  // 16,777,217
    std::copy(announced.begin(), announced.end(), header.begin() + 32);
    EXPECT_EQ(wireErrorOf([&] {
                  deframer.append(concat({packetFor(1, {}).encode(), header}));
              }),
              WireCodingError::payloadTooLarge(16777216, 16777217));
    EXPECT_EQ(deframer.bufferedCount(), 0);
}

}  // namespace
}  // namespace kavro::test
