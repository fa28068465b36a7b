#include <gtest/gtest.h>

#include "WireTestSupport.h"
#include "wire/InputPacketStreamFramer.h"

namespace kavro::test {
namespace {

std::vector<InputPacket> appendTo(InputPacketStreamFramer& framer, ByteView chunk) {
    return framer.appendInputStreamBytes(chunk);
}

TEST(InputPacket, GoldenBytes) {
    struct Case {
        InputPacket packet;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {{2, 0, 0, 1, 1}, "52 4B 56 4D 02 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00"},
        {{1, -1, 1080, 0, 0}, "52 4B 56 4D 01 00 00 00 FF FF FF FF 38 04 00 00 00 00 00 00 00 00 00 00"},
        {{100, inputHelloProtocolTag, 0, 0x12345678, 0},
         "52 4B 56 4D 64 00 00 00 31 50 4E 49 00 00 00 00 78 56 34 12 00 00 00 00"},
        {{100, inputHelloAckTag, 0, 0x12345678, 1},
         "52 4B 56 4D 64 00 00 00 31 4B 43 41 00 00 00 00 78 56 34 12 01 00 00 00"},
        {{0xFFFFFFFF, INT32_MIN, INT32_MAX, -2, 5},
         "52 4B 56 4D FF FF FF FF 00 00 00 80 FF FF FF 7F FE FF FF FF 05 00 00 00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeInputPacket(c.packet), hexBytes(c.bytes)) << c.bytes;
        EXPECT_EQ(decodeInputPacket(hexBytes(c.bytes)), c.packet) << c.bytes;
    }
}

TEST(InputPacket, ReadErrors) {
    const Bytes good = encodeInputPacket({4, 1, 2, 3, 4});
    EXPECT_EQ(wireErrorOf([&] { decodeInputPacket(ByteView(good).first(23)); }),
              WireCodingError::truncated(24, 23));
    Bytes wrong = good;
    wrong[0] = 0x4D;  // the header magic of another channel
    EXPECT_EQ(wireErrorOf([&] { decodeInputPacket(wrong); }).description(),
              "invalid magic: expected 0x4D564B52, actual 0x4D564B4D");
    // Bytes past the record are ignored.
    EXPECT_EQ(decodeInputPacket(concat({good, hexBytes("AA")})), (InputPacket{4, 1, 2, 3, 4}));
}

TEST(InputPacket, CodesFromRawValues) {
    struct TypeCase {
        uint32_t raw;
        std::optional<InputPacketType> type;
    };
    for (const TypeCase& c : std::vector<TypeCase>{{0, std::nullopt},
                                                   {1, InputPacketType::mouseMove},
                                                   {2, InputPacketType::mouseButton},
                                                   {3, InputPacketType::mouseWheel},
                                                   {4, InputPacketType::key},
                                                   {5, InputPacketType::systemKey},
                                                   {6, std::nullopt},
                                                   {99, std::nullopt},
                                                   {100, InputPacketType::hello},
                                                   {101, std::nullopt}}) {
        EXPECT_EQ(inputPacketTypeFromRawValue(c.raw), c.type) << c.raw;
    }
    struct KeyCase {
        int32_t raw;
        std::optional<InputSystemKey> key;
    };
    for (const KeyCase& c : std::vector<KeyCase>{{0, std::nullopt},
                                                 {1, InputSystemKey::ctrlAltDelete},
                                                 {2, InputSystemKey::videoRestartRequest},
                                                 {3, InputSystemKey::keyboardStateSync},
                                                 {4, InputSystemKey::dragVisualState},
                                                 {5, std::nullopt},
                                                 {-1, std::nullopt}}) {
        EXPECT_EQ(inputSystemKeyFromRawValue(c.raw), c.key) << c.raw;
    }
    EXPECT_EQ(remoteMouseButtonFromRawValue(2), RemoteMouseButton::middle);
    EXPECT_EQ(remoteMouseButtonFromRawValue(3), std::nullopt);
    EXPECT_EQ(remoteMouseButtonFromRawValue(-1), std::nullopt);
    const InputKeyboardStateFlags flags{InputKeyboardStateFlags::numLock | InputKeyboardStateFlags::capsLock};
    EXPECT_EQ(flags.rawValue, 0x18u);
    EXPECT_TRUE(flags.contains(InputKeyboardStateFlags::capsLock));
    EXPECT_FALSE(flags.contains(InputKeyboardStateFlags::windows));
    EXPECT_EQ(InputKeyboardStateFlags::windows, 0x20u);
}

TEST(InputPacketStreamError, Descriptions) {
    struct Case {
        InputPacketStreamError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {InputPacketStreamError::bufferLimitExceeded(1048576), "Input TCP buffer exceeded 1048576 bytes"},
        {InputPacketStreamError::unsupportedHelloProtocol(inputHelloAckTag),
         "Unsupported input HELLO protocol tag 0x41434B31"},
        {InputPacketStreamError::unsupportedHelloProtocol(-1),
         "Unsupported input HELLO protocol tag 0xFFFFFFFF"},
        {InputPacketStreamError::packetBeforeHello(), "Input packet received before HELLO"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(InputPacketStreamFramer, SameRecordsWhereverTheStreamIsCut) {
    const std::vector<InputPacket> packets = {
        {100, 0, 0, 0, 0}, {1, 10, 20, 0, 0}, {2, 0, 0, 0, 1}, {4, 0, 0, 0x41, 1}, {3, 0, 0, -120, 0}};
    Bytes stream;
    for (const InputPacket& packet : packets) stream = concat({stream, encodeInputPacket(packet)});
    expectSameResultForEveryCut<InputPacketStreamFramer>(stream, packets, appendTo);
}

TEST(InputPacketStreamFramer, KeepsPartialRecords) {
    InputPacketStreamFramer framer;
    Bytes stream;
    for (int32_t i = 0; i < 3; ++i) stream = concat({stream, encodeInputPacket({1, i, i, 0, 0})});
    EXPECT_TRUE(framer.appendInputStreamBytes({}).empty());
    EXPECT_EQ(framer.appendInputStreamBytes(ByteView(stream).first(50)).size(), 2u);
    EXPECT_EQ(framer.bufferedCount(), 2);
    EXPECT_EQ(framer.appendInputStreamBytes(ByteView(stream).subspan(50)),
              (std::vector<InputPacket>{{1, 2, 2, 0, 0}}));
    EXPECT_EQ(framer.bufferedCount(), 0);
}

TEST(InputPacketStreamFramer, BadRecordIsConsumed) {
    InputPacketStreamFramer framer;
    Bytes bad = encodeInputPacket({1, 0, 0, 0, 0});
    bad[3] = 0;
    const Bytes stream =
        concat({encodeInputPacket({1, 1, 1, 0, 0}), bad, encodeInputPacket({1, 3, 3, 0, 0})});
    EXPECT_EQ(wireErrorOf([&] { framer.appendInputStreamBytes(ByteView(stream).first(60)); }),
              WireCodingError::invalidMagic(0x4D564B52, 0x00564B52));
    // The first record of that call is lost with it; the stream goes on after the bad one.
    EXPECT_EQ(framer.bufferedCount(), 12);
    EXPECT_EQ(framer.appendInputStreamBytes(ByteView(stream).subspan(60)),
              (std::vector<InputPacket>{{1, 3, 3, 0, 0}}));
}

TEST(InputPacketStreamFramer, BufferLimit) {
    const InputPacketStreamError exceeded = InputPacketStreamError::bufferLimitExceeded(1048576);
    {
        // Exactly the limit is accepted (and cut into records).
        InputPacketStreamFramer framer;
        Bytes stream;
        for (int32_t i = 0; i < 43690; ++i) {
            const Bytes record = encodeInputPacket({1, i, 0, 0, 0});
            stream.insert(stream.end(), record.begin(), record.end());
        }
        stream.resize(1048576, 0x52);
        EXPECT_EQ(framer.appendInputStreamBytes(stream).size(), 43690u);
        EXPECT_EQ(framer.bufferedCount(), 16);
        EXPECT_EQ(framer.bufferLimit(), 1048576);
    }
    {
        // The limit counts what is buffered with the chunk, before any record is cut.
        InputPacketStreamFramer framer;
        EXPECT_TRUE(framer.appendInputStreamBytes(Bytes(10, 0x52)).empty());
        EXPECT_TRUE(framer.appendInputStreamBytes(Bytes{}).empty());
        try {
            framer.appendInputStreamBytes(Bytes(1048567, 0));
            ADD_FAILURE() << "no error";
        } catch (const InputPacketStreamError& error) {
            EXPECT_EQ(error, exceeded);
        }
        EXPECT_EQ(framer.bufferedCount(), 0);
        EXPECT_EQ(framer.appendInputStreamBytes(encodeInputPacket({5, 0, 0, 3, 0x18})),
                  (std::vector<InputPacket>{{5, 0, 0, 3, 0x18}}));
    }
    {
        InputPacketStreamFramer framer;
        EXPECT_TRUE(framer.appendInputStreamBytes(Bytes(10, 0x52)).empty());
        EXPECT_THROW(framer.appendInputStreamBytes(Bytes(1048566, 0)),
                     WireCodingError);  // 1048576: taken, bad magic
    }
    {
        InputPacketStreamFramer framer(48);
        EXPECT_THROW(framer.appendInputStreamBytes(Bytes(49, 0)), InputPacketStreamError);
    }
}

}  // namespace
}  // namespace kavro::test
