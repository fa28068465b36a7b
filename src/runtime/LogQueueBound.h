// The bound of a log queue: how many lines wait and how much text they hold.
// A line that finds it full is dropped and counted, never waited for; the
// next line admitted learns how many went before it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kavro {

class LogQueueBound {
  public:
    LogQueueBound(size_t lines, size_t bytes) : capacityLines_(lines), capacityBytes_(bytes) {}

    // A place for a line of about `bytes` (a line alone is always taken), with
    // the number of lines dropped since the last one admitted; none when full.
    std::optional<uint64_t> admit(size_t bytes);
    // The line has left the queue.
    void release(size_t bytes);
    // A drop count whose line was not written after all goes to the next one.
    void carry(uint64_t dropped);
    void forgetDropped();

  private:
    const size_t capacityLines_;
    const size_t capacityBytes_;
    std::mutex mutex_;
    size_t pendingLines_ = 0;
    size_t pendingBytes_ = 0;
    uint64_t droppedLines_ = 0;
};

// The message with " log_dropped=N" when lines were dropped before it.
std::string withDroppedCount(std::string message, uint64_t dropped);

}  // namespace kavro
