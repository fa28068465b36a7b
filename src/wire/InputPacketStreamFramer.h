// The 24-byte input record ("ROVU", magic 0x4D564B52 as bytes 52 4B 56 4D),
// the input stream's own errors, and the framer that cuts records out of the
// received bytes. A framer is owned by the one receive loop that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "model/Bytes.h"
#include "model/InputPacket.h"
#include "wire/StreamBuffer.h"

namespace kavro {

inline constexpr uint32_t inputPacketMagic = 0x4D564B52;
inline constexpr size_t inputPacketLength = 24;
// x of a HELLO: the tagged protocol, or 0 (which this system's client sends).
inline constexpr int32_t inputHelloProtocolTag = 0x494E5031;
// x of the server's answer to a HELLO.
inline constexpr int32_t inputHelloAckTag = 0x41434B31;
inline constexpr int64_t inputServerBufferLimit = 0x100000;

// Reads the first 24 bytes (the rest is ignored); the type is not judged here.
// Throws WireCodingError.
InputPacket decodeInputPacket(ByteView bytes);
Bytes encodeInputPacket(const InputPacket& packet);

class InputPacketStreamError : public std::exception {
  public:
    enum class Case { bufferLimitExceeded, unsupportedHelloProtocol, packetBeforeHello };

    static InputPacketStreamError bufferLimitExceeded(int64_t limit);
    static InputPacketStreamError unsupportedHelloProtocol(int32_t tag);
    static InputPacketStreamError packetBeforeHello();

    Case errorCase() const { return case_; }
    int64_t value() const { return value_; }  // the limit or the tag
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const InputPacketStreamError& other) const {
        return case_ == other.case_ && value_ == other.value_;
    }

  private:
    InputPacketStreamError(Case errorCase, int64_t value);

    Case case_;
    int64_t value_;
    std::string description_;
};

class InputPacketStreamFramer {
  public:
    explicit InputPacketStreamFramer(int64_t bufferLimit = inputServerBufferLimit)
        : bufferLimit_(bufferLimit) {}

    // The records this chunk completes, in stream order. Throws
    // InputPacketStreamError bufferLimitExceeded (framer emptied) or the
    // WireCodingError of a bad record (its 24 bytes are consumed).
    std::vector<InputPacket> appendInputStreamBytes(ByteView chunk);

    int64_t bufferedCount() const { return static_cast<int64_t>(buffer_.unreadCount()); }
    int64_t bufferLimit() const { return bufferLimit_; }

  private:
    StreamBuffer buffer_;
    int64_t bufferLimit_;
};

}  // namespace kavro
