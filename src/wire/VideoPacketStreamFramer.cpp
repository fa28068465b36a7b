#include "wire/VideoPacketStreamFramer.h"

#include "wire/WireCodingError.h"

namespace kavro {

std::vector<VideoFrame> VideoPacketStreamFramer::append(ByteView chunk) {
    std::vector<VideoFrame> frames;
    if (chunk.empty()) return frames;
    buffer_.compact(false);
    if (buffer_.unreadCount() + chunk.size() > bufferLimit) {
        buffer_.clear();
        throw WireCodingError::payloadTooLarge(bufferLimit, static_cast<int64_t>(chunk.size()));
    }
    buffer_.append(chunk);
    constexpr size_t headerLength = VideoPacketHeader::headerLength;
    while (buffer_.unreadCount() >= headerLength) {
        const ByteView unread = buffer_.unread();
        // A bad header stays unread and no compaction runs, so the caller meets it again.
        const VideoPacketHeader header = decodeVideoPacketHeader(unread);
        const size_t packetLength = headerLength + header.frameSize;
        if (unread.size() < packetLength) break;
        const ByteView payload = unread.subspan(headerLength, header.frameSize);
        frames.push_back(VideoFrame{header, Bytes(payload.begin(), payload.end())});
        buffer_.consume(packetLength);
    }
    buffer_.compactAfterCutting();
    return frames;
}

}  // namespace kavro
