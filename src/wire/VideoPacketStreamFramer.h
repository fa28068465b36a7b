// Cuts the video channel's byte stream into frames. Owned by the one receive
// loop that feeds it (no locking). A bad header is thrown and kept, so it is met
// again on the next call; going over the buffer limit empties the framer.
#pragma once

#include <cstddef>
#include <vector>

#include "model/Bytes.h"
#include "wire/StreamBuffer.h"
#include "wire/VideoPacketHeader.h"

namespace kavro {

class VideoPacketStreamFramer {
  public:
    // Unread plus newly received bytes; one largest packet and a 64 KiB read.
    static constexpr size_t bufferLimit = 0x1001003C;

    // The frames this chunk completes, in stream order. Throws WireCodingError.
    std::vector<VideoFrame> append(ByteView chunk);
    void reset() { buffer_.clear(); }

    size_t bufferedByteCount() const { return buffer_.size(); }
    size_t readOffset() const { return buffer_.readOffset(); }

  private:
    StreamBuffer buffer_;
};

}  // namespace kavro
