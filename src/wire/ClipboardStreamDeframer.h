// Cuts the clipboard channel's byte stream into packets. One per connection,
// fed by its receive loop only (no locking). Every error empties it; the
// stream is then no longer aligned and the owner decides whether to go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/Bytes.h"
#include "wire/ClipboardPacket.h"
#include "wire/StreamBuffer.h"

namespace kavro {

class ClipboardStreamDeframer {
  public:
    // The largest packet: payload limit plus one header.
    static constexpr size_t bufferLimit = 0x1000028;

    // The packets this chunk completes, in stream order. Throws WireCodingError.
    std::vector<ClipboardPacket> append(ByteView chunk);

    int64_t bufferedCount() const { return static_cast<int64_t>(buffer_.unreadCount()); }

  private:
    StreamBuffer buffer_;
};

}  // namespace kavro
