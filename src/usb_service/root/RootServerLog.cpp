#include "usb_service/root/RootServerLog.h"

#include <unistd.h>

#include "base/Clock.h"
#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/ThreadPoolExecutor.h"
#include "base/Time.h"
#include "runtime/Logger.h"
#include "runtime/ServiceLogDirectory.h"

namespace kavro {

namespace {

constexpr mode_t logDirectoryMode = 0777;

std::optional<LogFileOwner> consoleOwner(const ConsoleUserLookup& lookup) {
    auto ids = consoleUserIDs(lookup);
    if (!ids) return std::nullopt;
    return LogFileOwner{ids->first, ids->second};
}

}  // namespace

RootServerLog::RootServerLog(const ConsoleUserLookup& lookup)
    : RootServerLog(joinPath(serviceLogDirectory(lookup), Paths::logFileName),
                    joinPath(Paths::sharedLogDirectory(), Paths::logFileName), lookup) {}

RootServerLog::RootServerLog(std::string primaryPath, std::string fallbackPath, ConsoleUserLookup lookup)
    : primaryPath_(std::move(primaryPath)),
      fallbackPath_(std::move(fallbackPath)),
      lookup_(lookup),
      queue_(std::make_shared<SerialQueue>(rootServerLogQueueLabel)) {}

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
    // The time of the call, not of the write.
    std::string line = formatLine(level, tag, message, systemClock());
    queue_->post([this, line = std::move(line)] { write(line); });
}

void RootServerLog::write(const std::string& line) {
    const auto owner = consoleOwner(lookup_);
    if (appendToLogFile(line, primaryPath_, logDirectoryMode, owner)) return;
    appendToLogFile(line, fallbackPath_, logDirectoryMode, owner);
}

void RootServerLog::logLaunch() {
    log("INFO", "SERVER][ROOT",
        std::string("launch version=") + kavroBuildVersion + " pid=" + std::to_string(::getpid()) +
            " uid=" + std::to_string(::getuid()) + " euid=" + std::to_string(::geteuid()) +
            " primary=" + primaryPath_ + " fallback=" + fallbackPath_);
}

void RootServerLog::prepareLogFiles() {
    queue_->post([this] {
        rotateLogFile(primaryPath_, logDirectoryMode);
        rotateLogFile(fallbackPath_, logDirectoryMode);
    });
}

void RootServerLog::flush() {
    queue_->sync([] {});
}

RootLogFunction RootServerLog::function() {
    return [this](const std::string& level, const std::string& tag, const std::string& message) {
        log(level, tag, message);
    };
}

}  // namespace kavro
