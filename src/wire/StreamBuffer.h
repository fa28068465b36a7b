// Received bytes not yet cut into packets, shared by the stream framers. Cutting
// only moves a read position; consumed bytes leave the front of the buffer by
// compact(), so unread bytes are not copied again for every chunk.
#pragma once

#include <cstddef>

#include "model/Bytes.h"

namespace kavro {

class StreamBuffer {
  public:
    static constexpr size_t compactionThreshold = 0x40000;

    ByteView unread() const { return ByteView(bytes_).subspan(readOffset_); }
    size_t unreadCount() const { return bytes_.size() - readOffset_; }
    size_t size() const { return bytes_.size(); }
    size_t readOffset() const { return readOffset_; }

    void append(ByteView chunk) { bytes_.insert(bytes_.end(), chunk.begin(), chunk.end()); }
    void consume(size_t count) { readOffset_ += count; }

    // Drops consumed bytes when forced, when at least compactionThreshold of them
    // have collected, or when they are at least half the buffer.
    void compact(bool force);
    // After every cut: forced exactly when everything has been consumed.
    void compactAfterCutting() { compact(readOffset_ == bytes_.size()); }
    // Empties the buffer and gives its memory back.
    void clear();

  private:
    Bytes bytes_;
    size_t readOffset_ = 0;
};

}  // namespace kavro
