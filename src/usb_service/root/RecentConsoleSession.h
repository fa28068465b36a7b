// The console session as logind showed it at most a moment ago. Anyone may
// connect to the root service's socket at will, and each admission asks who
// is at the console: looking again for every connection would let a flood of
// them spend the service's time on logind's files (and, to find a display's X
// authority, a walk through /proc). A look this old is safe to admit by: a
// client of the user who just left the console could have connected a moment
// earlier and stayed connected, which nothing ends either. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/UserAccounts.h"

namespace kavro {

class Clock;

class RecentConsoleSession {
  public:
    RecentConsoleSession(std::shared_ptr<const platform::ConsoleSessionSource> source, const Clock& clock,
                         double maximumAgeSeconds);

    std::optional<platform::ConsoleSession> activeSession();

  private:
    const std::shared_ptr<const platform::ConsoleSessionSource> source_;
    const Clock& clock_;
    const double maximumAgeSeconds_;
    std::mutex mutex_;
    std::optional<double> lookedAt_;
    std::optional<platform::ConsoleSession> session_;
};

// How old a look at the console may be when a client is admitted by it.
inline constexpr double consoleSessionMaximumAgeSeconds = 1.0;

}  // namespace kavro
