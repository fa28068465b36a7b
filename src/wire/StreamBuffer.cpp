#include "wire/StreamBuffer.h"

namespace kavro {

void StreamBuffer::compact(bool force) {
    if (readOffset_ == 0) return;
    if (!force && readOffset_ < compactionThreshold && readOffset_ * 2 < bytes_.size()) return;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = 0;
}

void StreamBuffer::clear() {
    Bytes().swap(bytes_);
    readOffset_ = 0;
}

}  // namespace kavro
