// What an adapter of the operating system has to say for the process's log:
// a failure of the desktop service under it, a service that went away or came
// back, a format it negotiated. The logger lives above the platform layer, so
// the process's entry hands the adapters a reporter that writes through it;
// an adapter given none says nothing. Any thread; never blocks.
#pragma once

#include <memory>
#include <string>

namespace kavro::platform {

enum class ReportLevel { info, warning, error };

class PlatformReporter {
  public:
    virtual ~PlatformReporter() = default;
    virtual void report(ReportLevel level, const std::string& tag, const std::string& message) = 0;
    // The first line of a key, then at most one per interval; the ones in between are counted.
    virtual void reportRateLimited(ReportLevel level, const std::string& tag, const std::string& message,
                                   double intervalSeconds, const std::string& key) = 0;
};

// Reports through `reporter` when there is one.
inline void report(const std::shared_ptr<PlatformReporter>& reporter, ReportLevel level,
                   const std::string& tag, const std::string& message) {
    if (reporter) reporter->report(level, tag, message);
}

}  // namespace kavro::platform
