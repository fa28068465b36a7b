// Lets a few lines of one kind through per window, then holds the rest back
// and counts them; the next line let through says how many were held. For
// lines that anyone may cause at will (a refused connection), so they can
// neither flood a log nor push its history out. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kavro {

class LineBurstLimit {
  public:
    LineBurstLimit(int linesPerWindow, double windowSeconds)
        : linesPerWindow_(linesPerWindow), windowSeconds_(windowSeconds) {}

    // `now` on a monotonic clock in seconds. None: hold this line back;
    // otherwise the number of lines held back since the last one let through.
    std::optional<uint64_t> admit(double now);

  private:
    const int linesPerWindow_;
    const double windowSeconds_;
    std::mutex mutex_;
    std::optional<double> windowStart_;
    int linesInWindow_ = 0;
    uint64_t held_ = 0;
};

// The message with " suppressed=N" when lines were held back before it.
std::string withSuppressedCount(std::string message, uint64_t held);

}  // namespace kavro
