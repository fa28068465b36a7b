// The process-wide logger: free operations over one state. Lines are queued to
// the serial logging queue "com.kavro.logging" and appended to the shared log
// file (cross-process flock on its folder, rotation to ".old" at 10 MiB, a
// fallback file when the primary cannot be written) and to standard output.
// The queue is bounded: a line that finds it full is dropped, never waited
// for, and the next line queued carries " log_dropped=N".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/LogFileLocation.h"

namespace kavro {

class Clock;

void logMessage(std::string level, std::string tag, std::string message);
// Written only in diagnostic mode or when the standard-mode table keeps the line.
void logInfo(std::string tag, std::string message);
// Written only in diagnostic mode.
void logDebug(std::string tag, std::string message);
// The first line of a key, then at most one per interval (at least 0.1 s); the
// next written line carries " suppressed=N" for the lines dropped in between.
void logRateLimited(std::string level, std::string tag, std::string message, double minimumIntervalSeconds,
                    std::string key);
void logInfoRateLimited(std::string tag, std::string message, std::string key, double minimumIntervalSeconds);

// Formats and writes on the calling thread, bypassing the queue.
void writeLogLineNow(const std::string& level, const std::string& tag, const std::string& message);

std::string currentLogFilePath();
std::string currentLogDirectory();

// Synchronous on the logging queue (never call them from a queued task).
void configureLogDestinations(const LogFileLocation& primary, const LogFileLocation& fallback);
// Files at these paths, the process's own.
void configureLogDestinations(const std::string& primaryPath, const std::string& fallbackPath);
void configureProcessLogging(const std::string& buildVersion);
void mergeLogFile(const std::string& path, const std::string& label);
// Returns after every line queued before it has been written.
void flushLogQueue();
// The same, waiting at most `seconds` (a process that ends never hangs on its log);
// whether everything was written.
bool flushLogQueueWithin(double seconds);

// Appends text to a log file under the folder lock (rotation included; false
// when the lock is not had within logFolderLockSeconds). The
// folders are walked and made as the location says and the file is opened
// without following a link or waiting on a FIFO; it must be a regular file of
// the location's owner. Used by the logger and by the root service's own log.
bool appendToLogFile(const std::string& text, const LogFileLocation& location);
// Only the rotation step of an append: false when the folder is unusable or the path is a link.
bool rotateLogFile(const LogFileLocation& location);

// One log line, without the trailing line feed handled by the caller.
std::string formatLogLine(const std::string& level, const std::string& tag, const std::string& message,
                          bool onMainThread);

inline constexpr uint64_t logRotationThresholdBytes = 10485760;  // moved aside at this size
// The queue's bound: lines waiting, and their text (a line alone is always taken).
inline constexpr size_t logQueueCapacityLines = 4096;
inline constexpr size_t logQueueCapacityBytes = 2u << 20;
inline constexpr const char* kavroBuildVersion = "20260825.5";
// Log folders: readable by all, written by their owner only.
inline constexpr mode_t logFolderMode = 0755;
// How long a write waits for the log folder's lock before it goes to the next file.
inline constexpr double logFolderLockSeconds = 2.0;
// How long an ending process waits for its log before it goes anyway.
inline constexpr double logFlushAtExitSeconds = 0.5;

// Seams for tests and embedding processes.
namespace logging {
// Receives every composed line (with its line feed) as it is written; none to remove.
void setLineObserver(std::function<void(const std::string& line)> observer);
void setStandardOutputEnabled(bool enabled);
// The clock of the rate limiter (uptime); null restores the system clock.
void setClock(const Clock* clock);
// Back to the first-use state: default destinations, no banner, no rate-limiter history.
void resetForTesting();
}  // namespace logging

}  // namespace kavro
