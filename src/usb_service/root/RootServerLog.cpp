#include "usb_service/root/RootServerLog.h"

#include <unistd.h>

#include "base/Clock.h"
#include "base/ThreadPoolExecutor.h"
#include "base/Time.h"
#include "runtime/Logger.h"

namespace kavro {

RootServerLog::RootServerLog(const ConsoleUserLookup& lookup)
    : RootServerLog(serviceLogFile(lookup), LogFileLocation::shared()) {}

RootServerLog::RootServerLog(LogFileLocation primary, LogFileLocation fallback)
    : primary_(std::move(primary)),
      fallback_(std::move(fallback)),
      bound_(logQueueCapacityLines, logQueueCapacityBytes),
      queue_(std::make_shared<SerialQueue>(rootServerLogQueueLabel)) {}

RootServerLog::RootServerLog(const std::string& primaryPath, const std::string& fallbackPath)
    : RootServerLog(LogFileLocation::atPath(primaryPath), LogFileLocation::atPath(fallbackPath)) {}

RootServerLog::~RootServerLog() {
    flush();
    queue_->stop();
}

std::string RootServerLog::formatLine(const std::string& level, const std::string& tag,
                                      const std::string& message, const Clock& clock) {
    return iso8601WithMilliseconds(clock.now()) + " [" + level + "] [" + tag + "] [root-server] " + message +
           "\n";
}

void RootServerLog::log(const std::string& level, const std::string& tag, const std::string& message) {
    const size_t bytes = level.size() + tag.size() + message.size() + 128;
    const auto dropped = bound_.admit(bytes);
    if (!dropped) return;
    // The time of the call, not of the write.
    std::string line = formatLine(level, tag, withDroppedCount(message, *dropped), systemClock());
    queue_->post([this, line = std::move(line), bytes] {
        bound_.release(bytes);
        write(line);
    });
}

void RootServerLog::write(const std::string& line) {
    if (appendToLogFile(line, primary_)) return;
    appendToLogFile(line, fallback_);
}

void RootServerLog::logLaunch() {
    log("INFO", "SERVER][ROOT",
        std::string("launch version=") + kavroBuildVersion + " pid=" + std::to_string(::getpid()) +
            " uid=" + std::to_string(::getuid()) + " euid=" + std::to_string(::geteuid()) +
            " primary=" + primaryPath() + " fallback=" + fallbackPath());
}

void RootServerLog::prepareLogFiles() {
    queue_->post([this] {
        rotateLogFile(primary_);
        rotateLogFile(fallback_);
    });
}

void RootServerLog::flush() {
    queue_->sync([] {});
}

bool RootServerLog::flushWithin(double seconds) {
    return queue_->drainWithin(seconds);
}

RootLogFunction RootServerLog::function() {
    return [this](const std::string& level, const std::string& tag, const std::string& message) {
        log(level, tag, message);
    };
}

}  // namespace kavro
